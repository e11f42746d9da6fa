#include "confine.h"

#include "diag.h"
#include "owners.h"
#include "parse.h"
#include "sanitizers.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rights of later Landlock ABIs, for older kernel headers.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// The ruleset as the kernel reads it: older kernel headers know only its
// first field, and each ABI reads as much of it as it knows.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // ABI 4
    std::uint64_t scoped;             // ABI 6
};

std::size_t ruleset_size(long abi)
{
    if (abi >= 6)
        return sizeof(ruleset_attr);
    return abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
}

bool deny(scmp_filter_ctx ctx, const char *name, int code = EPERM)
{
    int number = seccomp_syscall_resolve_name(name);
    // A call this libseccomp does not know is one this program never makes.
    return number == __NR_SCMP_ERROR || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), number, 0) == 0;
}

// The system-call filter. Everything else stays allowed: the libraries'
// needs (threads for name lookup, sockets, the system log) are many and
// change between versions; these calls are what an intruder would need,
// and none of them is made by the run, its libraries or its children.
bool filter_system_calls()
{
    filter_owner filter{seccomp_init(SCMP_ACT_ALLOW)};
    if (filter.ctx == nullptr)
        return false;
    // Answered EPERM: running programs, reaching into other processes,
    // mounts and namespaces, the kernel's keys, modules, clock, log and
    // power, files by handle, and the x86 ports and segments.
    static const char *const denied[] = {
        "execve", "execveat", "process_vm_writev", "process_vm_readv", "kcmp",
        "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen",
        "fsconfig", "fsmount", "fspick", "mount_setattr", "unshare", "setns",
        "bpf", "keyctl", "add_key", "request_key",
        "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
        "name_to_handle_at", "open_by_handle_at", "fanotify_init", "quotactl", "quotactl_fd",
        "acct", "swapon", "swapoff", "reboot", "syslog", "vhangup", "sethostname",
        "setdomainname", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex",
        "modify_ldt", "iopl", "ioperm", "uselib", "move_pages", "migrate_pages",
#if !defined(WAVELOT_ASAN)
        // LeakSanitizer stops the process's threads with ptrace to look
        // for leaks at its end: a sanitizer build keeps it.
        "ptrace",
#endif
    };
    // Answered ENOSYS, as by a kernel without them: calls that libraries
    // probe for and do without. io_uring would do file and network work out
    // of this filter's sight; the rest reach other processes or stall the
    // run's own memory.
    static const char *const absent[] = {
        "io_uring_setup", "io_uring_enter", "io_uring_register", "userfaultfd",
        "perf_event_open", "pidfd_open", "pidfd_getfd", "pidfd_send_signal",
        "process_madvise", "process_mrelease",
        // clone3 passes its flags in memory, out of a filter's sight: the C
        // library falls back to clone, whose flags the filter reads.
        "clone3",
    };
    bool made = true;
    for (const char *name : denied)
        made = made && deny(filter.ctx, name);
    for (const char *name : absent)
        made = made && deny(filter.ctx, name, ENOSYS);
    // A new thread or process in new namespaces.
    static const unsigned long namespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                               CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                               CLONE_NEWNET};
    for (unsigned long flag : namespaces)
        made = made && seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                        SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
    // Typing into the terminal, or driving its console, is nothing a
    // downloader does. The kernel reads only the request's low 32 bits, so
    // only those are compared: a request with high bits set is the same.
    static const unsigned long terminal[] = {TIOCSTI, TIOCLINUX};
    for (unsigned long request : terminal)
        made = made && seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                        SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, request)) == 0;
    return made && seccomp_load(filter.ctx) == 0;
}

} // namespace

int landlock_restrict(const char *writable, bool connects)
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return 0;
    std::uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        writes |= LANDLOCK_ACCESS_FS_REFER; // renames and links across directories
    if (abi >= 3)
        writes |= LANDLOCK_ACCESS_FS_TRUNCATE;

    ruleset_attr ruleset{};
    ruleset.handled_access_fs = writes | LANDLOCK_ACCESS_FS_EXECUTE;
    // No rule allows these: the run never listens, a process that makes
    // no transfer does not connect either.
    if (abi >= 4)
        ruleset.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | (connects ? 0 : LANDLOCK_ACCESS_NET_CONNECT_TCP);
    if (abi >= 6)
        ruleset.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    fd_owner rules{static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &ruleset, ruleset_size(abi), 0))};
    // A target that is no directory can hold no episode (the first one ends
    // the run): then nothing at all may be written.
    fd_owner target{writable == nullptr ? -1 : open(writable, O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (rules.fd < 0 || (writable != nullptr && target.fd < 0 && errno != ENOTDIR))
        return 0;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = writes;
    beneath.parent_fd = target.fd;
    if ((target.fd >= 0 &&
         syscall(SYS_landlock_add_rule, rules.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) ||
        syscall(SYS_landlock_restrict_self, rules.fd, 0) != 0)
        return 0;
    return static_cast<int>(abi);
}

void confine(const char *target_dir)
{
    int saved = errno; // later warnings show what the run's own calls left
    // Neither confinement can be undone, nor widened by running a program
    // with more rights.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    int abi = landlock_restrict(target_dir, true);
    bool filtered = filter_system_calls();
    // All in force says nothing; whatever the kernel lacks, one line says.
    const char *missing[8];
    int n = 0;
    if (abi == 0)
        missing[n++] = "Landlock";
    if (abi == 1)
        missing[n++] = "Landlock refer right";
    if (abi >= 1 && abi < 3)
        missing[n++] = "Landlock truncate right";
    if (abi >= 1 && abi < 4)
        missing[n++] = "Landlock network right";
    if (abi >= 1 && abi < 6)
        missing[n++] = "Landlock scopes";
    if (!filtered)
        missing[n++] = "system-call filter";
    // Asked only when it is said: the answer waits for the parse server,
    // which meanwhile loads while the run goes on.
    if (verbose && parse_children_lack_filter())
        missing[n++] = "parse children's system-call filter";
    if (n > 0) {
        char said[256] = "";
        for (int i = 0; i < n; i++) {
            std::strcat(said, i > 0 ? ", " : "");
            std::strcat(said, missing[i]);
        }
        debug("confinement : missing %s\n", said);
    }
    errno = saved;
}
