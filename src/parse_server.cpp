#include "parse_server.h"

#include "answer.h"
#include "clock.h"
#include "document.h"
#include "jail.h"
#include "parse_wire.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Children alive at once, at most: the run starts one per core, and those
// it drops are killed and reaped within moments. A request beyond this is
// refused, which costs its document.
constexpr int children_max = 64;

struct running_child {
    pid_t pid;
    int pidfd; // readable once the child has ended
    std::uint64_t job;
    double deadline;
};

struct server_state {
    pid_t self;
    parse_child_limits limits;
    parse_body body;
    std::size_t start_bytes; // the server's address space, which a child starts with
    child_filter filter;
    running_child children[children_max];
    int count = 0;
};

// The server's, once: its children's table is large for a stack.
server_state state;

bool number(const char *text, long long *out)
{
    char *end;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 0)
        return false;
    *out = n;
    return true;
}

// The server's address space, which every child starts with.
std::size_t own_size()
{
    char statm[64] = {};
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, statm, sizeof statm - 1);
    close(fd);
    long pages = n > 0 ? std::strtol(statm, nullptr, 10) : 0;
    return pages > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(getpagesize())
                     : 0;
}

[[noreturn]] void run_child(const server_state &s, int document, std::size_t size, int pipe)
{
    // Dies with the server; a server gone already means the run is over.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != s.self)
        _exit(1);
    // Its document, whole with its NUL, before anything else.
    auto *doc = static_cast<char *>(std::malloc(size + 1));
    if (doc == nullptr)
        _exit(1);
    for (std::size_t got = 0; got < size + 1;) {
        ssize_t n = read(document, doc + got, size + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(1);
        got += static_cast<std::size_t>(n);
    }
    if (doc[size] != '\0' || close(document) != 0)
        _exit(1);
    if (!jail_child(pipe, s.limits, s.start_bytes + size + 1, s.filter))
        _exit(1);
    s.body(doc, size, answer_fd);
    // Never exit(): the exit handlers and destructors are not the child's.
    _exit(0);
}

// Starts a child for a document; whatever fails, the descriptors are
// closed, and the run reads an empty answer.
void start_child(server_state &s, const parse_request &r, int document, int pipe)
{
    pid_t pid = s.count < children_max && r.size < SIZE_MAX ? fork() : -1;
    if (pid == 0)
        run_child(s, document, static_cast<std::size_t>(r.size), pipe);
    close(document);
    close(pipe);
    if (pid < 0)
        return;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // A child it cannot watch is not left to run.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    s.children[s.count++] =
        running_child{pid, pidfd, r.job, monotonic_seconds() + s.limits.wall_seconds};
}

void kill_job(server_state &s, std::uint64_t job)
{
    for (int i = 0; i < s.count; i++)
        if (s.children[i].job == job)
            kill(s.children[i].pid, SIGKILL);
}

// One request; false at the end of the requests.
bool take_request(server_state &s, int sock)
{
    parse_request r{};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    iovec part{&r, sizeof r};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0)
        return false;
    int fds[2] = {-1, -1};
    std::size_t fd_count = 0;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len <= CMSG_LEN(sizeof fds)) {
        fd_count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        std::memcpy(fds, CMSG_DATA(c), fd_count * sizeof(int));
    }
    bool whole = n == sizeof r && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (whole && r.kind == request_parse && fd_count == 2) {
        start_child(s, r, fds[0], fds[1]);
        return true;
    }
    for (std::size_t i = 0; i < fd_count; i++)
        close(fds[i]);
    if (whole && r.kind == request_kill)
        kill_job(s, r.job);
    return true;
}

// Reaps the children whose descriptors say they have ended: from the last,
// so that the one moved into a reaped one's place was looked at already.
void reap_ended(server_state &s, const pollfd *ended)
{
    for (int i = s.count - 1; i >= 0; i--) {
        running_child &c = s.children[i];
        if ((ended[i].revents & POLLIN) != 0 && waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            close(c.pidfd);
            s.children[i] = s.children[--s.count];
        }
    }
}

// Kills the children past their time; returns the milliseconds until the
// next deadline (-1: none).
int enforce_deadlines(server_state &s)
{
    double now = monotonic_seconds();
    double next = -1;
    for (int i = 0; i < s.count; i++) {
        running_child &c = s.children[i];
        if (now >= c.deadline) {
            kill(c.pid, SIGKILL);
            c.deadline = now + 3600; // it ends at once; its descriptor says when
        }
        double left = c.deadline - now;
        if (next < 0 || left < next)
            next = left;
    }
    return next < 0 ? -1 : static_cast<int>(next * 1000) + 1;
}

void serve(server_state &s, int sock)
{
    pollfd fds[1 + children_max];
    for (;;) {
        fds[0] = pollfd{sock, POLLIN, 0};
        for (int i = 0; i < s.count; i++)
            fds[1 + i] = pollfd{s.children[i].pidfd, POLLIN, 0};
        int n = poll(fds, static_cast<nfds_t>(1 + s.count), enforce_deadlines(s));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        reap_ended(s, fds + 1); // before a request adds a child
        if (fds[0].revents != 0 && !take_request(s, sock))
            break;
    }
    // The run has its answers, or is gone.
    for (int i = 0; i < s.count; i++) {
        kill(s.children[i].pid, SIGKILL);
        while (waitpid(s.children[i].pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

int serve_run(int argc, char **argv, const parse_body_entry *bodies, std::size_t count)
{
    long long run, cpu, wall_ms, memory;
    if (argc != 6 || !number(argv[1], &run) || !number(argv[2], &cpu) ||
        !number(argv[3], &wall_ms) || !number(argv[4], &memory))
        return 2;
    server_state &s = state;
    s.self = getpid();
    s.limits = parse_child_limits{static_cast<long>(cpu), static_cast<double>(wall_ms) / 1000,
                                  static_cast<std::size_t>(memory)};
    s.body = std::strcmp(argv[5], "parse") == 0 ? parse_and_answer : nullptr;
    for (std::size_t i = 0; i < count && s.body == nullptr; i++)
        if (std::strcmp(argv[5], bodies[i].name) == 0)
            s.body = bodies[i].body;
    // Dies with the run; a run gone already, or another parent, means this
    // process was not started by a run.
    if (s.body == nullptr || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run)
        return 2;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(parse_server_fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_SEQPACKET)
        return 2;
    s.start_bytes = own_size();
    bool filtered = child_filter_compile(&s.filter);
    if (!jail_server())
        return 1;
    parse_hello hello = make_hello(filtered);
    if (send(parse_server_fd, &hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello)
        return 1;
    serve(s, parse_server_fd);
    return 0;
}

} // namespace

void parse_and_answer(const char *doc, std::size_t size, int fd)
{
    answer_sink sink;
    sink.fd = fd;
    parse_document(doc, size, &sink, true);
}

void parse_server_if_asked(int argc, char **argv, const parse_body_entry *bodies,
                           std::size_t count)
{
    if (argc < 1 || argv[0] == nullptr || std::strcmp(argv[0], parse_server_name) != 0)
        return;
    // Never exit(): nothing of the program's own ending is the server's.
    _exit(serve_run(argc, argv, bodies, count));
}
