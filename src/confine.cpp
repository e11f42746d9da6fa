#include "confine.h"

#include "diag.h"
#include "jail.h"
#include "landlock.h"
#include "owners.h"
#include "parse.h"
#include "sanitizers.h"
#include "seccomp_rules.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <curl/curl.h>

namespace {

// The system's public files that a run reads after its start, and why:
// what strace shows over the test suite (-v, -i, -l; HTTP, HTTPS, HTTP/2;
// file:// feeds; every release the tests run on), and what the same
// libraries read on machines set up otherwise. A path a machine does not
// have is left out. Nothing else outside the target directory and the
// list's file:// feeds is readable: no home directory, /root, /tmp, /var,
// /proc, nor the rest of /etc.
struct public_read {
    const char *path;
    const char *why;
};

const public_read public_reads[] = {
    // Name lookups, read when a lookup needs them and again when they change.
    {"/etc/nsswitch.conf", "which name services a lookup asks"},
    {"/etc/host.conf", "the resolver's options"},
    {"/etc/hosts", "the names this machine knows"},
    {"/etc/resolv.conf", "the name servers; where it is a link, the file it leads to"},
    {"/etc/gai.conf", "how a host's addresses are ordered"},
    {"/etc/ld.so.cache", "where a name-service module is found when a lookup first loads it"},
    {"/usr/lib", "libraries: name-service modules and what they load"},
    {"/lib", "the same, where /lib is not /usr/lib"},
    {"/lib64", "the same, for the dynamic loader's own directory"},
    // Dates in info files.
    {"/etc/localtime", "the machine's time zone; where it is a link, the zone it leads to"},
    {"/usr/share/zoneinfo", "time zones: TZ's, and the one /etc/localtime names"},
    // TLS.
    {"/etc/ssl/certs", "the trust store: its bundle, and its certificates"},
    {"/usr/share/ca-certificates", "the certificates the trust store links to"},
    {"/etc/gnutls", "the TLS library's system-wide settings, read again when they change"},
    // The C library's allocator sizes its arenas by the processors online.
    {"/sys/devices/system/cpu", "how many processors are online"},
#if defined(WAVELOT_ASAN)
    // LeakSanitizer reads the process's own maps and threads at its end.
    {"/proc/self", "the sanitizers' look at the run itself (their builds only)"},
#endif
};

// ---- Capabilities.

struct capabilities {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool get_capabilities(capabilities *caps)
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &head, caps->data) == 0;
}

bool set_capabilities(const capabilities &caps)
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &head, caps.data) == 0;
}

bool holds(const capabilities &caps, int cap)
{
    return (caps.data[cap / 32].permitted & (1u << (cap % 32))) != 0;
}

struct dac_check {
    bool needed = false;
};

void check_feed_readable(const char *path, void *data)
{
    auto *check = static_cast<dac_check *>(data);
    if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0 && errno == EACCES)
        check->needed = true;
}

// Whether a run that holds CAP_DAC_OVERRIDE needs it: its target directory
// or a file:// feed is another user's, so that its own uid alone could not
// reach them. Asked with the capability lowered for the moment.
bool needs_dac_override(const capabilities &caps, const char *target_dir, const feed_list *list)
{
    struct stat target;
    if (stat(target_dir, &target) == 0 && target.st_uid != geteuid())
        return true; // the files in it are that user's too
    capabilities lowered = caps;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        lowered.data[cap / 32].effective &= ~(1u << (cap % 32));
    if (!set_capabilities(lowered))
        return true;
    dac_check check;
    check.needed = faccessat(AT_FDCWD, target_dir, R_OK | W_OK | X_OK, AT_EACCESS) != 0 &&
                   errno == EACCES;
    list_file_paths(list, check_feed_readable, &check);
    set_capabilities(caps);
    return check.needed;
}

// Drops every capability, from the bounding set too, but CAP_DAC_OVERRIDE
// where a run as root needs it (needs_dac_override). False when one that
// the run holds could not be dropped.
bool drop_capabilities(const char *target_dir, const feed_list *list)
{
    int saved = errno;
    capabilities caps{};
    if (!get_capabilities(&caps))
        return false;
    bool any = false;
    for (const auto &d : caps.data)
        any = any || d.permitted != 0 || d.effective != 0 || d.inheritable != 0;
    // Without CAP_SETPCAP the bounding set stays, and no exec can use it:
    // no new privileges is set, and no program may be run.
    int kept = holds(caps, CAP_DAC_OVERRIDE) && needs_dac_override(caps, target_dir, list)
                   ? CAP_DAC_OVERRIDE
                   : -1;
    bool made = true;
    if (holds(caps, CAP_SETPCAP))
        for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++)
            if (cap != kept)
                made = made && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); // where the kernel has them
    if (any) {
        capabilities none{};
        if (kept >= 0)
            none.data[kept / 32].permitted = none.data[kept / 32].effective = 1u << (kept % 32);
        made = made && set_capabilities(none);
    }
    errno = saved;
    return made;
}

// ---- Landlock.

struct ruleset_paths {
    landlock_ruleset *rules;
    bool made = true;
};

// A feed's file, never a directory: a rule on one would open its tree.
void allow_feed(const char *path, void *data)
{
    auto *paths = static_cast<ruleset_paths *>(data);
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
        paths->made = landlock_allow(paths->rules, path, landlock_read_file) && paths->made;
}

} // namespace

landlock_outcome confine_files(const char *target_dir, const feed_list *list, int *abi)
{
    landlock_ruleset rules;
    landlock_outcome outcome = landlock_start(&rules, true);
    *abi = rules.abi;
    if (outcome != landlock_outcome::in_force)
        return outcome;
    ruleset_paths paths{&rules};
    paths.made = landlock_allow(&rules, target_dir, landlock_read | landlock_regular_files());
    for (const public_read &p : public_reads)
        paths.made = landlock_allow(&rules, p.path, landlock_read) && paths.made;
    if (const char *zones = std::getenv("TZDIR"))
        paths.made = landlock_allow(&rules, zones, landlock_read) && paths.made;
    // Where this libcurl looks for its trust store, if not in the table.
    if (const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW)) {
        for (const char *store : {v->cainfo, v->capath})
            if (store != nullptr)
                paths.made = landlock_allow(&rules, store, landlock_read) && paths.made;
    }
    list_file_paths(list, allow_feed, &paths);
    // A rule the kernel refused leaves that path unreadable: the run has
    // less than it asked, never more.
    return landlock_enforce(&rules);
}

namespace {

// ---- The system-call filter.

bool deny(scmp_filter_ctx ctx, const char *name, int code = EPERM)
{
    int number = seccomp_syscall_resolve_name(name);
    // A call this libseccomp does not know is one this program never makes.
    return number == __NR_SCMP_ERROR || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), number, 0) == 0;
}

// Calls newer than some libseccomp builds know by name; their numbers are
// the same on every architecture since Linux 5.1.
bool deny_number(scmp_filter_ctx ctx, const char *name, int number)
{
    return seccomp_syscall_resolve_name(name) != __NR_SCMP_ERROR
               ? deny(ctx, name)
               : seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), number, 0) == 0;
}

bool deny_when(scmp_filter_ctx ctx, int call, scmp_arg_cmp when, int code = EPERM)
{
    return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(code), call, 1, when) == 0;
}

// Files: no device node, FIFO or socket made (Landlock says the same where
// the kernel has it), no mode, owner, extended attribute or time stamp
// changed, and no file created with a set-user-ID or set-group-ID bit.
bool filter_metadata(scmp_filter_ctx ctx)
{
    static const char *const denied[] = {
        "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "fchmodat2",
        "chown", "fchown", "lchown", "fchownat",
        "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
        "utime", "utimes", "utimensat", "futimesat",
    };
    bool made = true;
    for (const char *name : denied)
        made = made && deny(ctx, name);
    made = made && deny_number(ctx, "setxattrat", 463) && deny_number(ctx, "removexattrat", 466);
    // The mode is open's third argument, openat's fourth, creat's second,
    // and counts only where the call makes a file (the flags say O_CREAT or
    // O_TMPFILE); openat2 keeps it in memory, out of a filter's sight, and
    // is answered as by a kernel without it.
    constexpr scmp_datum_t makes[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};
    for (scmp_datum_t bit : {S_ISUID, S_ISGID}) {
        made = made && deny_when(ctx, SCMP_SYS(creat), SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit));
        for (scmp_datum_t flag : makes)
            made = made &&
                   seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open), 2,
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag),
                                    SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)) == 0 &&
                   seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(openat), 2,
                                    SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag),
                                    SCMP_A3(SCMP_CMP_MASKED_EQ, bit, bit)) == 0;
    }
    return made && deny(ctx, "openat2", ENOSYS);
}

// Other processes: limits, priorities and scheduling of the run itself
// only (pid 0, the caller), which is all the C library ever asks.
bool filter_other_processes(scmp_filter_ctx ctx)
{
    bool made = true;
    for (const char *name : {"prlimit64", "sched_setaffinity", "sched_setscheduler",
                             "sched_setparam", "sched_setattr"}) {
        int number = seccomp_syscall_resolve_name(name);
        made = made && (number == __NR_SCMP_ERROR ||
                        deny_when(ctx, number, compare(0, SCMP_CMP_NE, 0)));
    }
    constexpr unsigned long ioprio_who_process = 1;
    return made && deny_when(ctx, SCMP_SYS(setpriority), compare(0, SCMP_CMP_NE, PRIO_PROCESS)) &&
           deny_when(ctx, SCMP_SYS(setpriority), compare(1, SCMP_CMP_NE, 0)) &&
           deny_when(ctx, SCMP_SYS(ioprio_set), compare(0, SCMP_CMP_NE, ioprio_who_process)) &&
           deny_when(ctx, SCMP_SYS(ioprio_set), compare(1, SCMP_CMP_NE, 0));
}

// Sockets: the internet's alone, answered for the others as by a kernel
// without them, so that the C library takes its fallbacks (a name lookup
// asks the DNS itself, not a cache daemon). The system log's socket is
// opened before. No port is bound, listened on or accepted from.
bool filter_sockets(scmp_filter_ctx ctx)
{
    bool made = deny_when(ctx, SCMP_SYS(socket), compare(0, SCMP_CMP_LT, AF_INET), EAFNOSUPPORT) &&
                deny_when(ctx, SCMP_SYS(socket), compare(0, SCMP_CMP_GT, AF_INET6), EAFNOSUPPORT);
    for (unsigned long family = AF_INET + 1; family < AF_INET6; family++)
        made = made &&
               deny_when(ctx, SCMP_SYS(socket), compare(0, SCMP_CMP_EQ, family), EAFNOSUPPORT);
    for (const char *name : {"bind", "listen", "accept", "accept4"})
        made = made && deny(ctx, name);
    return made;
}

// The system-call filter. Everything else stays allowed: the libraries'
// needs (threads for name lookup, sockets, the system log) are many and
// change between versions; these calls are what an intruder would need,
// and none of them is made by the run or its libraries.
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
        made = made && deny_when(filter.ctx, SCMP_SYS(clone),
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
    // Typing into the terminal, or driving its console, is nothing a
    // downloader does. The kernel reads only the request's low 32 bits, so
    // only those are compared: a request with high bits set is the same.
    static const unsigned long terminal[] = {TIOCSTI, TIOCLINUX};
    for (unsigned long request : terminal)
        made = made && deny_when(filter.ctx, SCMP_SYS(ioctl),
                                 SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, request));
    made = made && filter_metadata(filter.ctx) && filter_other_processes(filter.ctx) &&
           filter_sockets(filter.ctx);
    return made && seccomp_load(filter.ctx) == 0;
}

[[noreturn]] void refuse_to_run(const char *step)
{
    err(fatal_status(), "Can't confine the run : %s", step);
}

} // namespace

void confine(const char *target_dir, const feed_list *list)
{
    int saved = errno; // later warnings show what the run's own calls left
    // Neither confinement can be undone, nor widened by running a program
    // with more rights.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        refuse_to_run("no new privileges");
    if (!drop_capabilities(target_dir, list))
        refuse_to_run("capabilities");
    int abi = 0;
    if (confine_files(target_dir, list, &abi) == landlock_outcome::failed)
        refuse_to_run("Landlock");
    // Valgrind cannot run under a filter; it says so as a kernel without one.
    bool filtered = filters_possible();
    if (filtered && !filter_system_calls())
        refuse_to_run("system-call filter");
    // All in force says nothing; whatever the kernel lacks, one line says.
    const char *missing[8];
    int n = landlock_missing(abi, missing, 6);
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
