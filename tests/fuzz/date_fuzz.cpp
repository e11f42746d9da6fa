// Arbitrary texts as an item's publication date. Mirrors the scanner: the
// text is NUL-terminated where it ends, with nothing after the NUL (in the
// program it lies inside the answer buffer), and goes to rfc822_to_time.
#include "date.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr)
        return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    rfc822_to_time(text);
    std::free(text);
    return 0;
}
