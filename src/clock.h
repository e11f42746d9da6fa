// The monotonic clock, in seconds: for deadlines and rates, never dates.
#ifndef WAVELOT_CLOCK_H
#define WAVELOT_CLOCK_H

#include <ctime>

inline double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

#endif
