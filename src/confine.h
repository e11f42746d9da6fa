// The run's rights. Once its options are read, its list is in and its
// parse server started, the run confines itself for the rest of the run,
// so that code that took it over (in a library that parses what servers
// send: HTTP, TLS, HTTP/2, compressed bodies) reaches nothing it does not
// need:
//
// - files: it reads only beneath the target directory, its file:// feeds
//   and the system's public files that a run reads (confine.cpp's table);
//   it makes, writes, renames and removes only regular files beneath the
//   target directory; it runs no program;
// - metadata: no mode, owner, extended attribute or time stamp changed,
//   no set-user-ID or set-group-ID bit, no device node, FIFO, socket or
//   link made;
// - privileges: no capability (a run as root keeps the one that reaching
//   another user's target directory or feeds needs), no new privileges;
// - other processes: no tracing, no limits, priorities or affinities but
//   its own, no signal or abstract Unix socket beyond the run (where the
//   kernel scopes them);
// - sockets: only the internet's (the system log's is opened before), no
//   binding, listening or accepting;
// - the kernel: no mounts, namespaces, modules, keys, BPF, clock, typing
//   into the terminal.
//
// What the kernel lacks is left out and the run goes on; with -v one line
// names each missing part, and none when nothing is. A step that fails
// where the kernel has it ends the run before any feed is fetched.
#ifndef WAVELOT_CONFINE_H
#define WAVELOT_CONFINE_H

#include "landlock.h"
#include "list.h"

void confine(const char *target_dir, const feed_list *list);

// The file part alone (Landlock): reading beneath the target, the list's
// file:// feeds and the public files; regular files made and changed
// beneath the target. `*abi` is the ABI in use.
landlock_outcome confine_files(const char *target_dir, const feed_list *list, int *abi);

#endif
