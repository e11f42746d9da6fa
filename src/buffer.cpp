#include "buffer.h"

#include <cstdlib>

bool buffer_grow(char **data, std::size_t *capacity, std::size_t needed, std::size_t most)
{
    if (needed > most)
        return false;
    if (needed <= *capacity)
        return true;
    std::size_t grown = *capacity == 0 ? 64 * 1024 : *capacity;
    while (grown < needed)
        grown *= 2;
    if (grown > most)
        grown = most;
    auto *moved = static_cast<char *>(std::realloc(*data, grown));
    if (moved == nullptr)
        return false;
    *data = moved;
    *capacity = grown;
    return true;
}
