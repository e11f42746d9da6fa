// Confinement: once its options are read, the process can make and change
// files only beneath the target directory, and cannot run programs.
#ifndef WAVELOT_CONFINE_H
#define WAVELOT_CONFINE_H

// Confines the process for the rest of the run. Landlock leaves the file
// system readable everywhere but writable only beneath `target_dir`, lets
// no program be run and no TCP port be bound, and keeps signals and
// abstract Unix sockets within the run; a system-call filter answers
// running programs, tracing, mounts, namespaces, BPF, kernel keys and
// modules, typing into the terminal and the like with EPERM, and calls
// that libraries probe for but the run never needs (io_uring, pidfds,
// userfaultfd, perf events) with ENOSYS. What the kernel does not offer is
// left out and the run goes on all the same; with -v one line says what is
// missing, and none when nothing is.
void confine(const char *target_dir);

// Landlock for a process of the run: files may be made or changed only
// beneath `writable` (nowhere when it is null), no program may be run, no
// TCP port bound (nor connected to, unless `connects`), and no signal or
// abstract Unix socket reaches beyond the process and those it starts.
// Returns the ABI version in force, or 0 where the kernel offers none or it
// could not be set up. Rights the kernel does not know are left out.
int landlock_restrict(const char *writable, bool connects);

#endif
