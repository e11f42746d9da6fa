// Arbitrary bytes as a parse child's answer: a hijacked child may send
// anything. Mirrors the window's end of a parse: the answer held as the
// parent holds it (its bytes on the heap, nothing after them), checked by
// answer_decode, then scanned by scan_feed with the driver's line buffer,
// as a feed whose parse has finished is scanned.
#include "answer.h"
#include "episode.h"
#include "feed.h"

#include <mrss.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    char *answer = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    if (answer == nullptr)
        return 0;
    if (size > 0)
        std::memcpy(answer, data, size);
    int result = MRSS_ERR_PARSER;
    feed_answer feed{};
    if (!answer_decode(answer, size, &result, &feed))
        result = MRSS_ERR_PARSER;
    char line[1024] = "fuzz://feed\n";
    feed_outcome outcome{0, result, result == MRSS_OK ? &feed : nullptr};
    episode_list list;
    episode_list_init(&list);
    // A fixed "now" and a limit, so the age filter takes both ways.
    scan_feed(line, outcome, 1700000000, &list, 3650);
    episode_list_free(&list);
    std::free(answer);
    return 0;
}
