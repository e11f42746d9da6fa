// What the unit tests' parse children may run in place of libmrss's parse:
// the test binary is its own parse server, and serves these by name.
#ifndef WAVELOT_TEST_BODIES_H
#define WAVELOT_TEST_BODIES_H

#include "parse_server.h"

#include <cstddef>

extern const parse_body_entry test_bodies[];
extern const std::size_t test_body_count;

#endif
