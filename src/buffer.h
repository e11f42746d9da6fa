// A byte buffer that grows as data comes, within a limit.
#ifndef WAVELOT_BUFFER_H
#define WAVELOT_BUFFER_H

#include <cstddef>

// The capacity that a buffer of `capacity` bytes takes to hold `needed`:
// it doubles from 64 KiB and stops at `most`. 0 when `needed` is past `most`.
std::size_t buffer_capacity_for(std::size_t capacity, std::size_t needed, std::size_t most);

// Makes `*data` (`*capacity` bytes, malloc'ed or null) hold at least
// `needed` bytes, at buffer_capacity_for's capacity. False, with the
// buffer as it was, when `needed` is past `most` or no memory is left.
bool buffer_grow(char **data, std::size_t *capacity, std::size_t needed, std::size_t most);

#endif
