#include "parse.h"

#include "buffer.h"
#include "clock.h"
#include "diag.h"
#include "owners.h"
#include "sanitizers.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/auxv.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Far above what the largest documents the fetch lets through take
// (bench/README.md): libmrss links each item by walking its list from the
// head, so a document of many items costs CPU time quadratically.
parse_child_limits parse_limits = {
    60,       // CPU seconds
    90,       // seconds in all, for a child that gets no whole core
    1u << 30, // memory
};

const char *parse_child_body = "parse";

namespace {

// How long a server may take to say hello: it starts as the program does.
constexpr int hello_wait_ms = 30000;

enum class server_status {
    untried,     // not started yet
    starting,    // started; its hello, read when first needed, says how it went
    running,     // children parse
    unavailable, // none could be started: documents cost their feeds
    gone,        // it ended: documents cost their feeds
};

struct parse_server {
    server_status state = server_status::untried;
    pid_t pid = -1;
    int sock = -1;
    bool child_filter = false;
    std::uint64_t jobs = 0; // numbers given
    int why = 0;            // unavailable: the system error number that says why
    bool said = false;      // and that has been said
};
parse_server server;

// The parse's own calls leave errno as they found it: warnings show what
// the run's calls, and the parse, left.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// Waits for the server's end, a few seconds at most: it ends as soon as it
// sees the socket close, but nothing it does may hold the run.
void reap_server()
{
    for (int waited_ms = 0; server.pid > 0 && waited_ms < 5000; waited_ms++) {
        pid_t reaped = waitpid(server.pid, nullptr, WNOHANG);
        if (reaped == server.pid || (reaped < 0 && errno != EINTR))
            break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    server.pid = -1;
}

// The server is gone, or no longer to be trusted with requests: every
// later document costs its feed.
void server_gone()
{
    if (server.sock >= 0)
        close(server.sock);
    server.sock = -1;
    server.state = server_status::gone;
}

void send_kill(const parse_job *job)
{
    if (server.state != server_status::running)
        return;
    parse_request r{request_kill, 0, job->number, 0};
    if (send(server.sock, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof r)
        server_gone();
}

// Closes the document's pipe: all of it is written, or no longer wanted.
void close_document_pipe(parse_job *job)
{
    if (job->doc_fd >= 0)
        close(job->doc_fd);
    job->doc_fd = -1;
    job->doc = nullptr;
    job->doc_left = 0;
}

void finish(parse_job *job, bool answered)
{
    job->finished = true;
    if (job->fd >= 0) {
        close(job->fd);
        job->fd = -1;
    }
    close_document_pipe(job); // what is left of it is of no use now
    if (!answered || !answer_decode(job->answer, job->size, &job->result, &job->feed)) {
        job->result = MRSS_ERR_PARSER;
        std::free(job->answer);
        job->answer = nullptr;
        job->size = job->capacity = 0;
    }
}

// The program's own file: under valgrind /proc/self/exe names valgrind's
// tool, but reading the link gives the program's. Without /proc, the name
// it was started by (relative to the working directory, which the run
// never changes); the server's hello tells whether that is this build.
bool own_file(char *path, std::size_t room)
{
    ssize_t n = readlink("/proc/self/exe", path, room - 1);
    if (n > 0 && static_cast<std::size_t>(n) < room - 1) {
        path[n] = '\0';
        return true;
    }
    const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (started == nullptr || std::strlen(started) >= room) {
        errno = ENOENT;
        return false;
    }
    std::strcpy(path, started);
    return true;
}

// No server could be started: every document costs its feed.
void server_unavailable(int why)
{
    server.state = server_status::unavailable;
    server.why = why != 0 ? why : ECHILD;
}

// Starts the server: the program's own file, with an empty environment
// (a sanitizer build keeps its runtime's options), standard descriptors
// on /dev/null (a sanitizer build keeps standard error for its reports)
// and the socket as its only other descriptor. Returns its pid, or -1 with
// errno set.
pid_t spawn_server(const char *file, int end)
{
    char run[24], cpu[24], wall[24], memory[24];
    std::snprintf(run, sizeof run, "%ld", static_cast<long>(getpid()));
    std::snprintf(cpu, sizeof cpu, "%ld", parse_limits.cpu_seconds);
    std::snprintf(wall, sizeof wall, "%lld", static_cast<long long>(parse_limits.wall_seconds * 1000));
    std::snprintf(memory, sizeof memory, "%zu", parse_limits.memory_bytes);
    char *argv[] = {const_cast<char *>(parse_server_name), run, cpu, wall, memory,
                    const_cast<char *>(parse_child_body), nullptr};
    char *envp[4] = {};
    int envc = 0;
    static const char *const kept[] = {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="};
    for (char **e = sanitized ? environ : nullptr; e != nullptr && *e != nullptr && envc < 3; e++)
        for (const char *name : kept)
            if (std::strncmp(*e, name, std::strlen(name)) == 0)
                envp[envc++] = *e;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    bool made =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        (sanitized || posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0) &&
        posix_spawn_file_actions_adddup2(&actions, end, parse_server_fd) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, parse_server_fd + 1) == 0 &&
        posix_spawnattr_setsigmask(&attr, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    int failed = made ? posix_spawn(&pid, file, &actions, &attr, argv, envp) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

// The server's hello: true when it came, from this very build.
bool hello_came(parse_hello *hello, bool *ours)
{
    pollfd p{server.sock, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, hello_wait_ms)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return false;
    ssize_t got = recv(server.sock, hello, sizeof *hello, MSG_DONTWAIT);
    if (got <= 0)
        return false;
    *ours = hello_is_ours(*hello, static_cast<std::size_t>(got));
    return true;
}

// A document's pipe holds this much at most: a few rounds of the run's
// loop carry the largest document.
constexpr int document_pipe_bytes = 1 << 20;

// Sends a document's request with its two descriptors.
bool send_request(const parse_request &r, int document, int pipe)
{
    int fds[2] = {document, pipe};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec part{const_cast<parse_request *>(&r), sizeof r};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t n;
    while ((n = sendmsg(server.sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof r);
}

// Writes what the pipe takes of the document still to go; at its end, or
// when the child has gone, the pipe is closed and the document no longer
// needed.
void push_document(parse_job *job)
{
    while (job->doc_fd >= 0 && job->doc_left > 0) {
        ssize_t n = write(job->doc_fd, job->doc, job->doc_left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            break; // the child is gone: its answer tells
        job->doc += n;
        job->doc_left -= static_cast<std::size_t>(n);
    }
    close_document_pipe(job);
}

} // namespace

parse_job::~parse_job()
{
    parse_release(this);
}

bool parse_server_start()
{
    errno_keeper keep;
    if (server.state != server_status::untried)
        return server.state == server_status::running;
    char file[PATH_MAX];
    int ends[2];
    if (!own_file(file, sizeof file) ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        server_unavailable(errno);
        return false;
    }
    fd_owner ours(ends[0]);
    // The server's end must not already stand where it goes: a descriptor
    // duplicated onto itself would keep its close-on-exec.
    fd_owner theirs(ends[1] == parse_server_fd ? fcntl(ends[1], F_DUPFD_CLOEXEC, 0) : ends[1]);
    if (ends[1] == parse_server_fd)
        close(ends[1]);
    pid_t pid = theirs.fd < 0 ? -1 : spawn_server(file, theirs.fd);
    int why = errno;
    close(theirs.release()); // the server's alone: its end tells when it is gone
    if (pid < 0) {
        server_unavailable(why);
        return false;
    }
    server.pid = pid;
    server.sock = ours.release();
    server.state = server_status::starting;
    return true;
}

namespace {

// Reads the hello of a server just started, the first time that how it
// went matters: the run fetches meanwhile, while the server loads.
void settle()
{
    if (server.state != server_status::starting)
        return;
    errno_keeper keep;
    parse_hello hello;
    bool ours_build = false;
    if (!hello_came(&hello, &ours_build)) {
        // It could not jail itself, or it died: it is not asked again.
        kill(server.pid, SIGKILL); // where the run may still signal it
        server_gone();
        reap_server();
        server_unavailable(ECHILD);
        return;
    }
    if (!ours_build) {
        // Another build of the program stands in its file now (an upgrade
        // during the run): it is not ours to speak to.
        server_gone();
        reap_server();
        server_unavailable(ENOEXEC);
        return;
    }
    server.child_filter = hello.child_filter != 0;
    server.state = server_status::running;
}

} // namespace

void parse_server_stop()
{
    errno_keeper keep;
    if (server.sock >= 0)
        close(server.sock);
    server.sock = -1;
    reap_server();
    server = parse_server{};
}

void parse_say_why_unparsed()
{
    if (server.state != server_status::unavailable || server.said)
        return;
    server.said = true;
    errno_keeper keep;
    errno = server.why;
    warn("Can't start the parse server, no feed can be parsed");
}

bool parse_children_lack_filter()
{
    settle();
    return server.state == server_status::running && !server.child_filter;
}

void parse_start(parse_job *job, const char *doc, std::size_t size)
{
    parse_release(job);
    errno_keeper keep;
    if (server.state == server_status::untried)
        parse_server_start();
    settle();
    job->started = true;
    job->limit = answer_limit(size);
    if (server.state != server_status::running) {
        finish(job, false);
        return;
    }
    // The document goes through a pipe of its own, straight to the child:
    // the server never holds a byte of it.
    int doc_ends[2], answer_ends[2];
    if (pipe2(doc_ends, O_CLOEXEC) != 0) {
        finish(job, false); // out of descriptors: this feed alone
        return;
    }
    fd_owner doc_reader(doc_ends[0]), doc_writer(doc_ends[1]);
    if (pipe2(answer_ends, O_CLOEXEC) != 0) {
        finish(job, false);
        return;
    }
    fd_owner reader(answer_ends[0]), writer(answer_ends[1]);
    parse_request r{request_parse, 0, ++server.jobs, size};
    if (!send_request(r, doc_reader.fd, writer.fd)) {
        // The server is gone, or takes no more: nothing more is sent to it.
        server_gone();
        finish(job, false);
        return;
    }
    fcntl(reader.fd, F_SETFL, O_NONBLOCK);
    fcntl(doc_writer.fd, F_SETFL, O_NONBLOCK);
    std::size_t wanted = size + 1 < document_pipe_bytes ? size + 1 : document_pipe_bytes;
    fcntl(doc_writer.fd, F_SETPIPE_SZ, static_cast<int>(wanted)); // else the default size
    job->fd = reader.release();
    job->doc_fd = doc_writer.release();
    job->doc = doc;
    job->doc_left = size + 1; // and its NUL
    job->number = r.job;
    // The server stops the child at its time; this is for a server that
    // could not.
    job->deadline = monotonic_seconds() + parse_limits.wall_seconds + 10;
    push_document(job);
}

bool parse_holds_document(const parse_job *job)
{
    return job->doc_fd >= 0;
}

bool parse_collect(parse_job *job, double now)
{
    errno_keeper keep;
    if (job->finished || job->fd < 0)
        return job->finished;
    push_document(job);
    for (;;) {
        // Room for more, or, at the limit, one byte to tell whether the
        // answer ends there or goes on past it.
        char past;
        bool room = buffer_grow(&job->answer, &job->capacity, job->size + 1, job->limit);
        char *into = room ? job->answer + job->size : &past;
        ssize_t n = read(job->fd, into, room ? job->capacity - job->size : 1);
        if (n > 0 && !room) {
            // More than any document of its size can say.
            send_kill(job);
            finish(job, false);
            return true;
        }
        if (n > 0) {
            job->size += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) // nothing more for now
            break;
        // The end of the answer: the child has ended, or none was started.
        // An answer that came whole is the parse's, however the child ends;
        // one cut short, or none, is malformed.
        finish(job, true);
        return true;
    }
    if (now >= job->deadline) {
        send_kill(job);
        finish(job, false);
    }
    return job->finished;
}

void parse_wait(parse_job *job)
{
    errno_keeper keep;
    while (job->started && !parse_collect(job, monotonic_seconds())) {
        pollfd p[2] = {{job->fd, POLLIN, 0}, {job->doc_fd, POLLOUT, 0}};
        int left_ms = static_cast<int>((job->deadline - monotonic_seconds()) * 1000) + 1;
        poll(p, job->doc_fd >= 0 ? 2 : 1, left_ms > 0 ? left_ms : 0);
    }
}

void parse_release(parse_job *job)
{
    errno_keeper keep;
    if (job->started && !job->finished)
        send_kill(job); // its child is of no use any more
    if (job->fd >= 0)
        close(job->fd);
    close_document_pipe(job);
    std::free(job->answer);
    job->fd = -1;
    job->answer = nullptr;
    job->size = job->capacity = job->limit = 0;
    job->started = job->finished = false;
    job->result = 0;
    job->feed = feed_answer{};
}

int parse_children_max()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    int n = CPU_COUNT(&cores);
    return n > 0 ? n : 1;
}
