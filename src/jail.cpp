#include "jail.h"

#include "landlock.h"
#include "owners.h"
#include "sanitizers.h"
#include "seccomp_rules.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

bool allow(scmp_filter_ctx ctx, const char *name)
{
    int number = seccomp_syscall_resolve_name(name);
    // A call this libseccomp does not know is one this program never makes.
    return number == __NR_SCMP_ERROR || seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 0) == 0;
}

bool allow_all(scmp_filter_ctx ctx, const char *const *names, std::size_t count)
{
    bool made = true;
    for (std::size_t i = 0; i < count; i++)
        made = made && allow(ctx, names[i]);
    return made;
}

// What the sanitizers' runtime needs, for its allocator and its reports on
// standard error; only in those builds.
bool allow_sanitizers(scmp_filter_ctx ctx)
{
#if defined(WAVELOT_ASAN)
    static const char *const calls[] = {
        // its allocator
        "madvise", "mprotect", "futex", "sched_yield", "getrlimit", "prlimit64",
        // its reports: the process's maps and executable, then standard error
        "open", "openat", "read", "pread64", "lseek", "close", "fstat", "newfstatat",
        "readlink", "fcntl", "ioctl", "write", "writev", "getpid", "gettid", "uname", "dup",
        // its handlers of fatal signals
        "rt_sigprocmask", "rt_sigaction", "sigaltstack", "prctl", "tgkill",
    };
    return allow_all(ctx, calls, sizeof calls / sizeof calls[0]);
#else
    (void)ctx;
    return true;
#endif
}

// Memory that can hold no code: mappings with PROT_EXEC are refused.
bool allow_mmap(scmp_filter_ctx ctx, bool anonymous_only)
{
    if (!anonymous_only)
        return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                                SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 2,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                            SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)) == 0;
}

// Exported as BPF, read back through a pipe.
bool export_filter(scmp_filter_ctx ctx, sock_filter *code, std::size_t room,
                   unsigned short *length)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    fd_owner reader(ends[0]);
    bool made;
    {
        fd_owner writer(ends[1]);
        made = seccomp_export_bpf(ctx, writer.fd) == 0;
    }
    ssize_t n = made ? read(reader.fd, code, room * sizeof(sock_filter)) : -1;
    if (n <= 0 || n % sizeof(sock_filter) != 0 ||
        static_cast<std::size_t>(n) == room * sizeof(sock_filter))
        return false;
    *length = static_cast<unsigned short>(n / sizeof(sock_filter));
    return true;
}

} // namespace

bool filters_possible()
{
    return !RUNNING_ON_VALGRIND && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

// What the parse needs: memory that holds no code, the answer's pipe,
// exit. Any other call kills the child: a parse that makes one is not
// libmrss's, but a hijacked one, and gets no second try.
bool child_filter_compile(child_filter *out)
{
    if (!filters_possible())
        return false;
    filter_owner f(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (f.ctx == nullptr)
        return false;
    static const char *const calls[] = {"brk", "munmap", "mremap", "exit_group", "exit"};
    bool made = allow_all(f.ctx, calls, sizeof calls / sizeof calls[0]) &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                                 compare(0, SCMP_CMP_EQ, answer_fd)) == 0 &&
                allow_sanitizers(f.ctx);
    made = made && allow_mmap(f.ctx, !sanitized); // the sanitizers' symbolizer maps files
    return made && export_filter(f.ctx, out->code, sizeof out->code / sizeof out->code[0],
                                 &out->length);
}

// The server's calls, by what they are for: what strace shows a server
// and its children make over the whole real-world corpus, with the C
// libraries of every release the tests run on, and the calls that their
// paths not taken there make. Any other call kills the server, after which
// the run parses nothing more.
bool jail_server()
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
        return false;
    // Nothing readable or writable, nothing run, no TCP; where the kernel
    // lacks Landlock the filter below still allows no such call. A step
    // that fails where the kernel has it leaves the server unjailed: it
    // does not serve.
    landlock_ruleset rules;
    landlock_outcome outcome = landlock_start(&rules, false);
    if (outcome == landlock_outcome::failed ||
        (outcome == landlock_outcome::in_force &&
         landlock_enforce(&rules) != landlock_outcome::in_force))
        return false;
    if (!filters_possible())
        return true;
    filter_owner f(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (f.ctx == nullptr)
        return false;
    static const char *const calls[] = {
        // serving: requests with their descriptors, a descriptor for each
        // child's end, reaping, killing one past its time or dropped by
        // the run (poll is ppoll on some architectures; a poll stopped by
        // a signal goes on with restart_syscall)
        "recvmsg", "poll", "ppoll", "restart_syscall", "close", "pidfd_open", "wait4", "kill",
        // memory: the server's own, and a parse's in a child
        "brk", "munmap", "mremap",
        // fork: glibc's child sets its robust futex list; newer glibc blocks
        // signals around it
        "set_robust_list", "rt_sigprocmask",
        // a child's steps before its own filter: its parent, its document,
        // its descriptors, its limits, its filter (dup2 is dup3 on some
        // architectures)
        "getppid", "read", "dup2", "dup3", "close_range", "prctl", "prlimit64", "seccomp",
        // exit
        "exit", "exit_group",
    };
    // A new process, never a thread, nor in new namespaces.
    const scmp_datum_t refused = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                 CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
    bool made = allow_all(f.ctx, calls, sizeof calls / sizeof calls[0]) &&
                // its hello to the run, once
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(sendto), 1,
                                 compare(0, SCMP_CMP_EQ, parse_server_fd)) == 0 &&
                // a child's answer, under both filters
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                                 compare(0, SCMP_CMP_EQ, answer_fd)) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, refused, 0)) == 0 &&
                // memory that holds no code (the sanitizers' symbolizer maps files)
                allow_mmap(f.ctx, !sanitized) && allow_sanitizers(f.ctx);
    return made && seccomp_load(f.ctx) == 0;
}

bool jail_child(int pipe, const parse_child_limits &limits, std::size_t start_bytes,
                const child_filter &filter)
{
    if (pipe != answer_fd && (dup2(pipe, answer_fd) != answer_fd || close(pipe) != 0))
        return false;
#if defined(WAVELOT_ASAN)
    // The sanitizers report on standard error.
    if (close_range(0, 1, 0) != 0 || close_range(answer_fd + 1, ~0U, 0) != 0)
        return false;
#else
    if (close_range(0, answer_fd - 1, 0) != 0 || close_range(answer_fd + 1, ~0U, 0) != 0)
        return false;
#endif
    // No core file of a crashed parse, and no other process may attach.
    struct rlimit none = {0, 0};
    struct rlimit cpu = {static_cast<rlim_t>(limits.cpu_seconds),
                         static_cast<rlim_t>(limits.cpu_seconds + 5)};
    if (setrlimit(RLIMIT_CORE, &none) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        prctl(PR_SET_DUMPABLE, 0) != 0)
        return false;
#if !defined(WAVELOT_ASAN)
    // AddressSanitizer reserves terabytes of shadow address space; valgrind
    // keeps its own in the process.
    if (!RUNNING_ON_VALGRIND) {
        struct rlimit now;
        if (getrlimit(RLIMIT_AS, &now) != 0)
            return false;
        rlim_t most = start_bytes + limits.memory_bytes;
        if (now.rlim_max != RLIM_INFINITY && most > now.rlim_max)
            most = now.rlim_max;
        struct rlimit as = {most, now.rlim_max};
        if (setrlimit(RLIMIT_AS, &as) != 0)
            return false;
    }
#else
    (void)start_bytes;
#endif
    // Where there is none, a crash still costs only the feed, and the
    // child holds nothing but its document.
    if (filter.length > 0) {
        sock_fprog program{filter.length, const_cast<sock_filter *>(filter.code)};
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            return false;
    }
    return true;
}
