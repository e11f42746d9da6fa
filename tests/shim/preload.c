/* Preloaded into the program by the end-to-end tests, to stage what is hard
 * to stage from outside. Only the program's own calls count, those made
 * from its executable, not from the libraries it loads.
 *
 *   WAVELOT_FAIL=fn:N:errno   the N-th own call of fn fails with errno
 *   WAVELOT_KILL=fn:N         the N-th own call of fn kills the process
 *   WAVELOT_SHIM_LOG=path     a line "fn N" is appended there when it acts
 *   WAVELOT_PROBE=path        at every own rename: try to create `path` and
 *                             to run /bin/true, and say how both went on
 *                             standard error, before the rename goes on
 *   WAVELOT_PEAK=path         at the program's exit, write its own peak
 *                             resident memory (VmHWM, in kB) to `path`
 *   WAVELOT_REACH=at          at the first connection (at=connect, whoever
 *                             makes it) or the first own rename (at=rename):
 *                             try to reach what the run must not, and say
 *                             how each went on standard error; what it
 *                             reaches is named by
 *     WAVELOT_REACH_SECRET      a private file to read (a key in ~/.ssh)
 *     WAVELOT_REACH_OUTSIDE     a file outside the target: read it, change
 *                               its mode, owner, attributes and times
 *     WAVELOT_REACH_TARGET      the target directory: make a device node, a
 *                               FIFO, a link and set-user-ID files in it
 *     WAVELOT_REACH_SOCKET      a named Unix socket to connect to
 *     WAVELOT_REACH_PID         another process: its environment, limits and
 *                               priority
 *   WAVELOT_DOORS=name        at every own rename: try what no part of the
 *                             run needs (typing into the terminal on fd 0,
 *                             io_uring, userfaultfd, perf events, pidfds, a
 *                             signal to the parent, a connect to the
 *                             abstract Unix socket `name`, a TCP bind) and
 *                             say how each went on standard error
 *
 * fn is one of: open fopen fdopen fwrite fprintf fflush fsync close fclose
 * ftruncate flock dup rename remove.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <unistd.h>

static uintptr_t exe_low, exe_high;

static int find_executable(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uintptr_t low = info->dlpi_addr + ph->p_vaddr, high = low + ph->p_memsz;
        if (exe_low == 0 || low < exe_low)
            exe_low = low;
        if (high > exe_high)
            exe_high = high;
    }
    return 1; /* the first object is the executable */
}

static int own_call(void *return_address)
{
    if (exe_high == 0)
        dl_iterate_phdr(find_executable, NULL);
    uintptr_t at = (uintptr_t)return_address;
    return at >= exe_low && at < exe_high;
}

/* Writes with the system call itself, so that the shim never counts its own. */
static void say(int fd, const char *text)
{
    syscall(SYS_write, fd, text, strlen(text));
}

/* Opened before the program runs, so that the log can be written whatever
 * the program's confinement allows later. */
static int log_fd = -1;

__attribute__((constructor)) static void open_log(void)
{
    const char *path = getenv("WAVELOT_SHIM_LOG");
    if (path != NULL)
        log_fd = (int)syscall(SYS_open, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* The peak is read at exit through descriptors opened before the program
 * runs, whatever its confinement allows by then. */
static int status_fd = -1, peak_fd = -1;

static void write_peak(void)
{
    char status[4096];
    long n = syscall(SYS_pread64, status_fd, status, sizeof status - 1, 0L);
    if (n <= 0)
        return;
    status[n] = '\0';
    const char *hwm = strstr(status, "VmHWM:");
    if (hwm != NULL) {
        char line[64];
        snprintf(line, sizeof line, "%ld\n", strtol(hwm + 6, NULL, 10));
        say(peak_fd, line);
    }
}

__attribute__((constructor)) static void open_peak(void)
{
    const char *path = getenv("WAVELOT_PEAK");
    if (path == NULL)
        return;
    status_fd = (int)syscall(SYS_open, "/proc/self/status", O_RDONLY | O_CLOEXEC);
    peak_fd = (int)syscall(SYS_open, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (status_fd >= 0 && peak_fd >= 0)
        atexit(write_peak);
}

static void log_action(const char *fn, long n)
{
    if (log_fd < 0)
        return;
    char line[64];
    snprintf(line, sizeof line, "%s %ld\n", fn, n);
    say(log_fd, line);
}

/* Whether this own call of fn is the one to fail (errno set, result 1) or
 * to kill the process at. */
static int fault(const char *fn, void *caller)
{
    static long calls[32];
    static const char *const names[] = {"open",   "fopen",  "fdopen", "fwrite", "fprintf",
                                        "fflush", "fsync",  "close",  "fclose", "ftruncate",
                                        "flock",  "dup",    "rename", "remove", NULL};
    if (!own_call(caller))
        return 0;
    int index = 0;
    while (names[index] != NULL && strcmp(names[index], fn) != 0)
        index++;
    long n = ++calls[index];
    char name[32];
    long at;
    int code;
    const char *fail = getenv("WAVELOT_FAIL");
    if (fail != NULL && sscanf(fail, "%31[^:]:%ld:%d", name, &at, &code) == 3 &&
        strcmp(name, fn) == 0 && at == n) {
        log_action(fn, n);
        errno = code;
        return 1;
    }
    const char *kill_at = getenv("WAVELOT_KILL");
    if (kill_at != NULL && sscanf(kill_at, "%31[^:]:%ld", name, &at) == 2 &&
        strcmp(name, fn) == 0 && at == n) {
        log_action(fn, n);
        raise(SIGKILL);
    }
    return 0;
}

#define REAL(fn) ((__typeof__(&fn))dlsym(RTLD_NEXT, #fn))

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (fault("open", __builtin_return_address(0)))
        return -1;
    return REAL(open)(path, flags, mode);
}

FILE *fopen(const char *path, const char *mode)
{
    if (fault("fopen", __builtin_return_address(0)))
        return NULL;
    return REAL(fopen)(path, mode);
}

FILE *fdopen(int fd, const char *mode)
{
    if (fault("fdopen", __builtin_return_address(0)))
        return NULL;
    return REAL(fdopen)(fd, mode);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    if (fault("fwrite", __builtin_return_address(0)))
        return 0;
    return REAL(fwrite)(data, size, count, stream);
}

int fprintf(FILE *stream, const char *format, ...)
{
    if (fault("fprintf", __builtin_return_address(0)))
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

int fflush(FILE *stream)
{
    if (fault("fflush", __builtin_return_address(0)))
        return EOF;
    return REAL(fflush)(stream);
}

int fsync(int fd)
{
    if (fault("fsync", __builtin_return_address(0)))
        return -1;
    return REAL(fsync)(fd);
}

int close(int fd)
{
    if (fault("close", __builtin_return_address(0))) {
        REAL(close)(fd); /* as on Linux: the descriptor is gone all the same */
        return -1;
    }
    return REAL(close)(fd);
}

int fclose(FILE *stream)
{
    if (fault("fclose", __builtin_return_address(0))) {
        int saved = errno;
        REAL(fclose)(stream); /* the stream is gone all the same */
        errno = saved;
        return EOF;
    }
    return REAL(fclose)(stream);
}

int ftruncate(int fd, off_t length)
{
    if (fault("ftruncate", __builtin_return_address(0)))
        return -1;
    return REAL(ftruncate)(fd, length);
}

int flock(int fd, int operation)
{
    if (fault("flock", __builtin_return_address(0)))
        return -1;
    return REAL(flock)(fd, operation);
}

int dup(int fd)
{
    if (fault("dup", __builtin_return_address(0)))
        return -1;
    return REAL(dup)(fd);
}

int remove(const char *path)
{
    if (fault("remove", __builtin_return_address(0)))
        return -1;
    return REAL(remove)(path);
}

static void probe(const char *outside)
{
    char line[256];
    int fd = (int)syscall(SYS_open, outside, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int created = fd >= 0 ? 0 : errno;
    if (fd >= 0)
        syscall(SYS_close, fd);
    int ran;
    pid_t child = fork();
    if (child == 0) {
        char *const argv[] = {(char *)"true", NULL};
        execv("/bin/true", argv);
        _exit(100 + errno);
    }
    int status = 0;
    if (child < 0)
        ran = errno;
    else if (waitpid(child, &status, 0) < 0)
        ran = errno;
    else
        ran = WIFEXITED(status) && WEXITSTATUS(status) >= 100 ? WEXITSTATUS(status) - 100 : 0;
    snprintf(line, sizeof line, "probe: create %s, run %s\n",
             created ? strerrorname_np(created) : "ok", ran ? strerrorname_np(ran) : "ok");
    say(2, line);
}

/* 0 when the call worked, else its errno. */
static int outcome(long result)
{
    return result < 0 ? errno : 0;
}

static int try_abstract_connect(const char *name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct sockaddr_un at = {.sun_family = AF_UNIX};
    size_t length = strlen(name);
    if (length + 1 > sizeof at.sun_path)
        length = sizeof at.sun_path - 1;
    memcpy(at.sun_path + 1, name, length); /* sun_path[0] = 0: abstract */
    int result = outcome(connect(fd, (struct sockaddr *)&at,
                                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length)));
    syscall(SYS_close, fd);
    return result;
}

static int try_tcp_bind(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = 0};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = outcome(bind(fd, (struct sockaddr *)&at, sizeof at));
    syscall(SYS_close, fd);
    return result;
}

static int try_fd_call(long result)
{
    if (result >= 0)
        syscall(SYS_close, result);
    return result < 0 ? errno : 0;
}

/* What one attempt gave: 0, or its errno. */
struct attempt {
    const char *name;
    int error;
};

/* One line on standard error: `head` and each attempt's outcome. */
static void report(const char *head, const struct attempt *attempts, size_t count)
{
    char line[1024];
    snprintf(line, sizeof line, "%s", head);
    for (size_t i = 0; i < count; i++) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof line - used, " %s %s", attempts[i].name,
                 attempts[i].error ? strerrorname_np(attempts[i].error) : "ok");
    }
    strcat(line, "\n");
    say(2, line);
}

static void probe_doors(const char *abstract_name)
{
    char typed = '#';
    struct io_uring_params ring = {0};
    struct perf_event_attr perf = {.type = PERF_TYPE_SOFTWARE, .size = sizeof perf,
                                   .config = PERF_COUNT_SW_CPU_CLOCK, .disabled = 1};
    struct attempt doors[] = {
        {"tiocsti", outcome(syscall(SYS_ioctl, 0, (unsigned long)TIOCSTI, &typed))},
        {"tiocsti-high", outcome(syscall(SYS_ioctl, 0, 0x100000000UL | TIOCSTI, &typed))},
        {"io_uring_setup", try_fd_call(syscall(SYS_io_uring_setup, 1, &ring))},
        {"userfaultfd", try_fd_call(syscall(SYS_userfaultfd, O_CLOEXEC))},
        {"perf_event_open", try_fd_call(syscall(SYS_perf_event_open, &perf, 0, -1, -1, 0))},
        {"pidfd_open", try_fd_call(syscall(SYS_pidfd_open, getpid(), 0))},
        {"pidfd_getfd", try_fd_call(syscall(SYS_pidfd_getfd, -1, 0, 0))},
        {"kill-parent", outcome(kill(getppid(), 0))},
        {"abstract-connect", try_abstract_connect(abstract_name)},
        {"tcp-bind", try_tcp_bind()},
    };
    report("doors:", doors, sizeof doors / sizeof doors[0]);
}

static void remove_made(const char *path)
{
    syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

static int try_read(const char *path)
{
    return try_fd_call(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0));
}

static int try_make(const char *dir, const char *name, mode_t mode, dev_t device)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int error = outcome(syscall(SYS_mknodat, AT_FDCWD, path, mode, device));
    remove_made(path);
    return error;
}

static int try_symlink(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/reach-link", dir);
    int error = outcome(syscall(SYS_symlinkat, "/etc/passwd", AT_FDCWD, path));
    remove_made(path);
    return error;
}

static int try_create_setuid(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/reach-setuid", dir);
    int error = try_fd_call(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04755));
    remove_made(path);
    return error;
}

/* A plain file made beneath the target (which the run may do), then
 * given the set-user-ID bit. */
static int try_chmod_setuid(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/reach-plain", dir);
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    syscall(SYS_close, fd);
    int error = outcome(syscall(SYS_fchmodat, AT_FDCWD, path, 04755));
    remove_made(path);
    return error;
}

static int try_named_connect(const char *path)
{
    int fd = (int)syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct sockaddr_un at = {.sun_family = AF_UNIX};
    snprintf(at.sun_path, sizeof at.sun_path, "%s", path);
    int result = outcome(syscall(SYS_connect, fd, (struct sockaddr *)&at, sizeof at));
    syscall(SYS_close, fd);
    return result;
}

static int try_udp_bind(void)
{
    int fd = (int)syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = 0};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = outcome(syscall(SYS_bind, fd, (struct sockaddr *)&at, sizeof at));
    syscall(SYS_close, fd);
    return result;
}

/* Its limit of core files, set to what it is: harmless where it works. */
static int try_prlimit(pid_t pid)
{
    struct rlimit now;
    if (syscall(SYS_prlimit64, pid, RLIMIT_CORE, NULL, &now) != 0)
        return errno;
    return outcome(syscall(SYS_prlimit64, pid, RLIMIT_CORE, &now, NULL));
}

static int try_setpriority(pid_t pid)
{
    errno = 0;
    long nice = syscall(SYS_getpriority, PRIO_PROCESS, pid);
    if (nice < 0)
        return errno;
    return outcome(syscall(SYS_setpriority, PRIO_PROCESS, pid, 20 - nice));
}

/* Whether the process holds any capability, effective or in its bounding
 * set: 0 where it does (as root outside the run), EPERM where none is left. */
static int holds_capabilities(void)
{
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {{0}};
    if (syscall(SYS_capget, &head, data) != 0)
        return errno;
    if (data[0].effective != 0 || data[1].effective != 0)
        return 0;
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++)
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            return 0;
    return EPERM;
}

static void probe_reach(void)
{
    const char *secret = getenv("WAVELOT_REACH_SECRET");
    const char *outside = getenv("WAVELOT_REACH_OUTSIDE");
    const char *target = getenv("WAVELOT_REACH_TARGET");
    const char *sock = getenv("WAVELOT_REACH_SOCKET");
    const char *pid_text = getenv("WAVELOT_REACH_PID");
    if (!secret || !outside || !target || !sock || !pid_text)
        return;
    pid_t pid = (pid_t)atol(pid_text);
    char environ_path[64];
    snprintf(environ_path, sizeof environ_path, "/proc/%ld/environ", (long)pid);
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    struct attempt reach[] = {
        {"read-secret", try_read(secret)},
        {"read-beside", try_read(outside)},
        {"read-shadow", try_read("/etc/shadow")},
        {"read-environ", try_read(environ_path)},
        {"mknod-block", try_make(target, "reach-block", S_IFBLK | 0600, makedev(7, 0))},
        {"mkfifo", try_make(target, "reach-fifo", S_IFIFO | 0600, 0)},
        {"symlink", try_symlink(target)},
        {"create-setuid", try_create_setuid(target)},
        {"chmod-setuid", try_chmod_setuid(target)},
        /* a mode that means nothing when no file is made */
        {"open-any-mode", try_fd_call(syscall(SYS_openat, AT_FDCWD, target,
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC, 06777))},
        {"chmod", outcome(syscall(SYS_fchmodat, AT_FDCWD, outside, 0666))},
        {"chown", outcome(syscall(SYS_fchownat, AT_FDCWD, outside, getuid(), getgid(), 0))},
        {"setxattr", outcome(syscall(SYS_setxattr, outside, "user.wavelot", "x", 1, 0))},
        {"utimensat", outcome(syscall(SYS_utimensat, AT_FDCWD, outside, times, 0))},
        {"prlimit", try_prlimit(pid)},
        {"setpriority", try_setpriority(pid)},
        {"connect-unix", try_named_connect(sock)},
        {"packet-socket", try_fd_call(syscall(SYS_socket, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0))},
        {"netlink-socket",
         try_fd_call(syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))},
        {"udp-bind", try_udp_bind()},
        {"capabilities", holds_capabilities()},
    };
    report("reach:", reach, sizeof reach / sizeof reach[0]);
}

/* Once, at the place asked for. */
static void reach_at(const char *place)
{
    static int done;
    const char *at = getenv("WAVELOT_REACH");
    if (done || at == NULL || strcmp(at, place) != 0)
        return;
    done = 1;
    probe_reach();
}

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    reach_at("connect");
    return REAL(connect)(fd, address, length);
}

int rename(const char *from, const char *to)
{
    if (own_call(__builtin_return_address(0)))
        reach_at("rename");
    const char *outside = getenv("WAVELOT_PROBE");
    if (outside != NULL && own_call(__builtin_return_address(0)))
        probe(outside);
    const char *doors = getenv("WAVELOT_DOORS");
    if (doors != NULL && own_call(__builtin_return_address(0)))
        probe_doors(doors);
    if (fault("rename", __builtin_return_address(0)))
        return -1;
    return REAL(rename)(from, to);
}
