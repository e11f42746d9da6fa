// A byte budget: what the bytes held in memory may add up to, charged
// before they are allocated and released when they are freed.
#ifndef WAVELOT_BUDGET_H
#define WAVELOT_BUDGET_H

#include <cstddef>

struct byte_budget {
    std::size_t limit = 0;
    std::size_t charged = 0;
    std::size_t peak = 0; // the most charged at once, for measurement
};

// Charges `bytes`; false, with nothing charged, when they would pass the limit.
inline bool budget_charge(byte_budget *b, std::size_t bytes)
{
    if (bytes > b->limit - b->charged)
        return false;
    b->charged += bytes;
    if (b->charged > b->peak)
        b->peak = b->charged;
    return true;
}

inline void budget_release(byte_budget *b, std::size_t bytes)
{
    b->charged -= bytes;
}

#endif
