/* Runs a command with one kind of system call refused, as a kernel or a
 * machine without it would refuse it:
 *
 *   refuse WHAT ERRNO -- command [argument ...]
 *
 * WHAT is a system call's name, or "fork": a new process (clone without
 * CLONE_THREAD, fork, vfork), threads still allowed; clone3, which
 * posix_spawn uses, is not refused by "fork". "spawn" refuses clone3 too
 * (ENOSYS, so that the C library falls back to clone, threads included):
 * no new process at all, as at a user's process limit. With "execve" the command
 * itself is started with execveat, so that only its own starts fail. ERRNO is EAGAIN,
 * ENOSYS or EPERM. A process limit would not do: it does not bind root. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: refuse WHAT ERRNO -- command [argument ...]\n");
        return 2;
    }
    int code = strcmp(argv[2], "EAGAIN") == 0 ? EAGAIN
             : strcmp(argv[2], "ENOSYS") == 0 ? ENOSYS
             : strcmp(argv[2], "EPERM") == 0  ? EPERM
                                               : 0;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (code == 0 || ctx == NULL) {
        fprintf(stderr, "refuse: bad error number, or no seccomp\n");
        return 2;
    }
    int made;
    if (strcmp(argv[1], "fork") == 0 || strcmp(argv[1], "spawn") == 0) {
        made = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0 &&
               seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), SCMP_SYS(fork), 0) == 0 &&
               seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), SCMP_SYS(vfork), 0) == 0 &&
               (strcmp(argv[1], "fork") == 0 ||
                seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0);
    } else {
        int nr = seccomp_syscall_resolve_name(argv[1]);
        made = nr != __NR_SCMP_ERROR && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), nr, 0) == 0;
    }
    if (!made || seccomp_load(ctx) != 0) {
        fprintf(stderr, "refuse: cannot refuse %s\n", argv[1]);
        return 2;
    }
    if (strcmp(argv[1], "execve") == 0) /* the command itself still starts */
        syscall(SYS_execveat, AT_FDCWD, argv[4], argv + 4, environ, 0);
    else
        execv(argv[4], argv + 4);
    perror("refuse: exec");
    return 127;
}
