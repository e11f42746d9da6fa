/*
 * Sizes and reallocates a growing buffer: capacities double from 64 KiB and stop at most.
 */
#include "buffer.h"

#include <cstdlib>

std::size_t buffer_capacity_for(std::size_t capacity, std::size_t needed, std::size_t most)
{
    if (needed > most)
        return 0;
    if (needed <= capacity)
        return capacity;
    std::size_t grown = capacity == 0 ? 64 * 1024 : capacity;
    while (grown < needed)
        grown *= 2;
    // Needing 200 KiB from 64 KiB with most at 1 MiB gives 64, 128, then 256 KiB.
    return grown > most ? most : grown;
}

bool buffer_grow(char **data, std::size_t *capacity, std::size_t needed, std::size_t most)
{
    std::size_t grown = buffer_capacity_for(*capacity, needed, most);
    if (grown == 0)
        return false;
    if (grown == *capacity)
        return true;
    auto *moved = static_cast<char *>(std::realloc(*data, grown));
    if (moved == nullptr)
        return false;
    *data = moved;
    *capacity = grown;
    return true;
}
