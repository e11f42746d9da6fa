// The rights of the parse server and of its children. The server is the
// program's own file started afresh, with nothing of the run's; it gives
// up what serving does not need before it serves. Each child gives up all
// but memory, its answer's pipe and exit before it touches its document.
// Every step is checked: a process whose jail cannot be built does not
// serve or parse.
#ifndef WAVELOT_JAIL_H
#define WAVELOT_JAIL_H

#include "parse_wire.h"

#include <cstddef>
#include <linux/filter.h>

// A child's answer goes to this descriptor, whichever the pipe had in the
// server: so one compiled filter serves every child.
constexpr int answer_fd = 3;

// The children's system-call filter, compiled once by the server and
// loaded by each child with one call.
struct child_filter {
    sock_filter code[1024];
    unsigned short length = 0;
};

// Whether system-call filters can be in force here: not where the kernel
// lacks seccomp, nor under valgrind, whose own calls a filter would stop.
bool filters_possible();

// Compiles the children's filter; false where it cannot be built.
bool child_filter_compile(child_filter *out);

// The server's own rights: no new privileges, not dumpable, nothing
// readable or writable and no program run (Landlock), and an allow-list filter of
// what serving and a child's first steps need. False when a step that the
// kernel offers failed: the server must not serve then.
bool jail_server();

// In a child just forked by the server: `pipe` becomes answer_fd and every
// other descriptor is closed, the limits are set, the child is made
// undumpable and `filter` (when it has one) loaded. `start_bytes` is the
// address space the child starts with. False when any step failed: the
// child must not parse.
bool jail_child(int pipe, const parse_child_limits &limits, std::size_t start_bytes,
                const child_filter &filter);

#endif
