#include "parse.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mrss.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define WAVELOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WAVELOT_ASAN 1
#endif
#endif

parse_child_limits parse_limits = {
    // CPU seconds. The largest real feeds take a twentieth of one; a 64 MiB
    // document takes 1 s with 6,400 items and 44 s with 64,000, libmrss
    // linking each item by walking the list from its head.
    60,
    90,       // seconds in all, for a child that gets no whole core
    1u << 30, // memory: 64,000 items take some 300 MiB
};

parse_body parse_child_body = parse_and_answer;

namespace {

// ---- The answer's form. Native byte order: the child is this program.
//
//   "wla1", result (1 byte), version (1 byte), the system error number
//   the parse left (2 bytes; 0: it left none), then, when result is 0,
//   every item until the end:
//     title, pubDate, guid, enclosure URL: a text each
//     enclosure length: 4 bytes
//     categories: a text each, then the end mark
//   text: absent, or present followed by its bytes and a NUL; a guid
//   present as a permalink has a mark of its own.

constexpr char answer_magic[4] = {'w', 'l', 'a', '1'};
constexpr std::size_t header_size = sizeof answer_magic + 4;

enum mark : unsigned char {
    text_absent = 0,
    text_present = 1,
    text_permalink = 2, // a guid only
    categories_end = 3,
};

constexpr int last_result = MRSS_ERR_DATA;
constexpr int last_version = MRSS_VERSION_ATOM_1_0;
constexpr int last_error = 4095; // the kernel's error numbers are below this

// ---- Writing it: in 64 KiB blocks to the pipe, or into memory.

struct answer_writer {
    int fd;         // the pipe, or -1 for memory
    parse_job *job; // with fd -1: the answer grows in job->answer
    bool failed = false;
    std::size_t used = 0;
    char block[64 * 1024];

    answer_writer(int to_fd, parse_job *to_job) : fd(to_fd), job(to_job) {}
};

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool grow_answer(parse_job *job, std::size_t more)
{
    if (more > job->limit - job->size)
        return false;
    if (job->size + more <= job->capacity)
        return true;
    std::size_t capacity = job->capacity == 0 ? 64 * 1024 : job->capacity;
    while (capacity < job->size + more)
        capacity *= 2;
    if (capacity > job->limit)
        capacity = job->limit;
    auto *grown = static_cast<char *>(std::realloc(job->answer, capacity));
    if (grown == nullptr)
        return false;
    job->answer = grown;
    job->capacity = capacity;
    return true;
}

void flush(answer_writer &w)
{
    if (w.failed || w.used == 0)
        return;
    if (w.fd >= 0) {
        w.failed = !write_all(w.fd, w.block, w.used);
    } else if (grow_answer(w.job, w.used)) {
        std::memcpy(w.job->answer + w.job->size, w.block, w.used);
        w.job->size += w.used;
    } else {
        w.failed = true;
    }
    w.used = 0;
}

void put(answer_writer &w, const void *data, std::size_t size)
{
    auto *bytes = static_cast<const char *>(data);
    while (size > 0 && !w.failed) {
        if (w.used == sizeof w.block)
            flush(w);
        std::size_t n = sizeof w.block - w.used;
        if (n > size)
            n = size;
        std::memcpy(w.block + w.used, bytes, n);
        w.used += n;
        bytes += n;
        size -= n;
    }
}

void put_mark(answer_writer &w, mark m)
{
    unsigned char byte = m;
    put(w, &byte, 1);
}

void put_text(answer_writer &w, const char *text, mark present = text_present)
{
    if (text == nullptr) {
        put_mark(w, text_absent);
        return;
    }
    put_mark(w, present);
    put(w, text, std::strlen(text) + 1);
}

void put_answer(answer_writer &w, int result, int error, const mrss_t *feed)
{
    unsigned char head[header_size] = {};
    std::memcpy(head, answer_magic, sizeof answer_magic);
    head[4] = static_cast<unsigned char>(result);
    head[5] = result == MRSS_OK && feed != nullptr ? static_cast<unsigned char>(feed->version) : 0;
    std::uint16_t left = error > 0 && error <= last_error ? static_cast<std::uint16_t>(error) : 0;
    std::memcpy(head + 6, &left, sizeof left);
    put(w, head, sizeof head);
    if (result != MRSS_OK || feed == nullptr)
        return;
    for (const mrss_item_t *item = feed->item; item != nullptr; item = item->next) {
        put_text(w, item->title);
        put_text(w, item->pubDate);
        put_text(w, item->guid, item->guid_isPermaLink != 0 ? text_permalink : text_present);
        put_text(w, item->enclosure_url);
        std::int32_t length = item->enclosure_length;
        put(w, &length, sizeof length);
        for (const mrss_category_t *c = item->category; c != nullptr; c = c->next)
            put_text(w, c->category);
        put_mark(w, categories_end);
    }
}

// ---- Parsing.

// libnxml's parser recurses once per element level with frames of some
// kilobytes: a document of a few thousand nested elements overflows the
// stack. Real feeds nest a dozen levels. In a child that would cost only
// the feed; refused before the parse, it costs the same in the process,
// so that the two give the same answers.
constexpr int nesting_max = 256;

// The deepest element nesting of a document, or more: a malformed tag
// counts as opened, so the estimate errs on the high side.
int nesting_depth(std::string_view doc)
{
    int depth = 0, deepest = 0;
    std::size_t at = 0;
    auto skip_past = [&](std::string_view end) {
        std::size_t found = doc.find(end, at);
        at = found == std::string_view::npos ? doc.size() : found + end.size();
    };
    while ((at = doc.find('<', at)) != std::string_view::npos) {
        std::string_view rest(doc.data() + at, doc.size() - at);
        auto starts = [&](std::string_view prefix) {
            return rest.size() >= prefix.size() &&
                   std::memcmp(rest.data(), prefix.data(), prefix.size()) == 0;
        };
        if (starts("<!--")) {
            skip_past("-->");
        } else if (starts("<![CDATA[")) {
            skip_past("]]>");
        } else if (starts("<?")) {
            skip_past("?>");
        } else if (starts("<!")) {
            skip_past(">");
        } else if (starts("</")) {
            depth--;
            skip_past(">");
        } else {
            // Find the tag's end outside quoted values; a '<' first means
            // the tag never ended.
            std::size_t i = 1;
            char quote = 0;
            for (; i < rest.size(); i++) {
                char c = rest[i];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
            bool self_closing = i < rest.size() && rest[i] == '>' && rest[i - 1] == '/';
            if (!self_closing && ++depth > deepest)
                deepest = depth;
            at += i < rest.size() && rest[i] == '>' ? i + 1 : i;
        }
    }
    return deepest;
}

struct mrss_deleter {
    void operator()(mrss_t *feed) const { mrss_free(feed); }
};
using feed_ptr = std::unique_ptr<mrss_t, mrss_deleter>;

// libmrss's result for the document; the parsed document, when it parsed;
// and the system error number that the parse left, or 0. Warnings after
// it carry that number, as they did when the parse ran in the process.
int parse_document(const char *doc, std::size_t size, feed_ptr *feed, int *error)
{
    int saved = errno;
    errno = 0;
    int result = MRSS_ERR_PARSER;
    if (nesting_depth(std::string_view(doc, size)) <= nesting_max) {
        mrss_t *parsed = nullptr;
        // libnxml reads the NUL after the document; it does not write to it.
        result = mrss_parse_buffer(const_cast<char *>(doc), size, &parsed);
        feed->reset(parsed);
    }
    *error = errno;
    errno = saved;
    return result;
}

// The child's parsed document, which it does not free.
mrss_t *volatile kept_tree = nullptr;

// ---- Reading it back.

bool read_mark(answer_cursor *c, unsigned char *m)
{
    if (c->at >= c->end)
        return false;
    *m = static_cast<unsigned char>(*c->at++);
    return true;
}

// A text: absent, or bytes up to a NUL within the answer.
bool read_text(answer_cursor *c, const char **text, bool *permalink = nullptr)
{
    unsigned char m;
    if (!read_mark(c, &m))
        return false;
    if (m == text_absent) {
        *text = nullptr;
        return true;
    }
    if (m != text_present && !(m == text_permalink && permalink != nullptr))
        return false;
    const void *nul = std::memchr(c->at, '\0', static_cast<std::size_t>(c->end - c->at));
    if (nul == nullptr)
        return false;
    *text = c->at;
    c->at = static_cast<const char *>(nul) + 1;
    if (permalink != nullptr)
        *permalink = m == text_permalink;
    return true;
}

// The next category: 1 with its text, 0 past the end of the item's list,
// -1 where the answer is malformed.
int read_category(answer_cursor *c, const char **text)
{
    if (c->at >= c->end)
        return -1;
    if (static_cast<unsigned char>(*c->at) == categories_end) {
        c->at++;
        return 0;
    }
    return read_text(c, text) ? 1 : -1;
}

// Past the categories of an item, checking each.
bool skip_categories(answer_cursor *c)
{
    const char *text;
    int read;
    while ((read = read_category(c, &text)) == 1) {
    }
    return read == 0;
}

// The parse's own calls leave errno as they found it: warnings show what
// the run's calls, and the parse, left.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// ---- The child.

// A child's answer goes to this descriptor, whichever the pipe had in the
// server: so one compiled filter serves every child.
constexpr int answer_fd = 3;

// Rights a parse does not need, given up before the document is touched.
void limit_child(pid_t server)
{
    // Dies with the run (the server dies with it); a server gone already
    // means the run is over.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server)
        _exit(1);
    // No core file of a crashed parse, and no other process may attach; and
    // the filter may be loaded without privileges.
    prctl(PR_SET_DUMPABLE, 0);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    struct rlimit cpu = {static_cast<rlim_t>(parse_limits.cpu_seconds),
                         static_cast<rlim_t>(parse_limits.cpu_seconds + 5)};
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(WAVELOT_ASAN)
    // AddressSanitizer reserves terabytes of shadow address space; valgrind
    // keeps its own in the process.
    if (!RUNNING_ON_VALGRIND) {
        // What the child starts with: the server's whole address space.
        long pages = 0;
        char statm[64] = {};
        int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, statm, sizeof statm - 1) > 0)
                pages = std::strtol(statm, nullptr, 10);
            close(fd);
        }
        struct rlimit now;
        if (pages > 0 && getrlimit(RLIMIT_AS, &now) == 0) {
            std::size_t used = static_cast<std::size_t>(pages) * getpagesize();
            struct rlimit as = {used + parse_limits.memory_bytes, now.rlim_max};
            if (now.rlim_max == RLIM_INFINITY || as.rlim_cur <= now.rlim_max)
                setrlimit(RLIMIT_AS, &as);
        }
    }
#endif
}

struct filter_owner {
    scmp_filter_ctx ctx;
    ~filter_owner()
    {
        if (ctx != nullptr)
            seccomp_release(ctx);
    }
};

// The children's system-call filter, compiled once by the server.
struct compiled_filter {
    sock_filter code[1024];
    unsigned short length = 0;
};
compiled_filter child_filter;

// What the parse needs: memory, the answer's pipe, exit. Any other call
// kills the child: a parse that makes one is not libmrss's, but a
// hijacked one, and gets no second try.
bool compile_child_filter()
{
    if (!parse_filter_possible())
        return false;
    filter_owner f{seccomp_init(SCMP_ACT_KILL_PROCESS)};
    if (f.ctx == nullptr)
        return false;
    bool made = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(brk), 0) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(munmap), 0) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(mremap), 0) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(exit_group), 0) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(exit), 0) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 &&
                seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                                 SCMP_A0(SCMP_CMP_EQ, answer_fd)) == 0;
#if defined(WAVELOT_ASAN)
    // The sanitizers' runtime, for its allocator and its reports on
    // standard error: these calls, and only in those builds.
    static const char *const sanitizer_calls[] = {
        // its allocator
        "madvise", "mprotect", "futex", "sched_yield", "getrlimit", "prlimit64",
        // its reports: the process's maps and executable, then standard error
        "open", "openat", "read", "pread64", "lseek", "close", "fstat", "newfstatat",
        "readlink", "fcntl", "ioctl", "write", "writev", "getpid", "gettid", "uname",
        // its handlers of fatal signals
        "rt_sigprocmask", "rt_sigaction", "sigaltstack", "prctl", "tgkill",
    };
    for (const char *name : sanitizer_calls) {
        int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR)
            made = made && seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, number, 0) == 0;
    }
#endif
    // Exported as a program that each child loads with one call.
    int ends[2];
    if (!made || pipe2(ends, O_CLOEXEC) != 0)
        return false;
    made = seccomp_export_bpf(f.ctx, ends[1]) == 0;
    close(ends[1]);
    ssize_t n = made ? read(ends[0], child_filter.code, sizeof child_filter.code) : -1;
    close(ends[0]);
    if (n <= 0 || n % sizeof(sock_filter) != 0 || n == sizeof child_filter.code)
        return false;
    child_filter.length = static_cast<unsigned short>(n / sizeof(sock_filter));
    return true;
}

[[noreturn]] void run_child(const char *doc, std::size_t size, int fd, pid_t server)
{
    if (fd != answer_fd) {
        dup2(fd, answer_fd);
        close(fd);
    }
    // The server's socket and anything else are none of its business.
    close_range(answer_fd + 1, ~0U, 0);
    limit_child(server);
    if (child_filter.length > 0) { // where there is none, a crash still costs only the feed
        sock_fprog program{child_filter.length, child_filter.code};
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
    }
    parse_child_body(doc, size, answer_fd);
    // Never exit(): the exit handlers and destructors are the run's.
    _exit(0);
}

// ---- The server: a small process, forked before the run grows, that
// forks a child for every document it is sent. Forking the run itself
// would copy its page tables each time and make it pay a fault for every
// page it writes afterwards.
//
// A request: the document's size (8 bytes) with the answer pipe's write
// end, then the document. The reply, on the same socket: one byte, 1 when
// a child was started, 0 when none could be.

struct running_child {
    pid_t pid;
    double deadline;
};

bool read_all(int fd, void *data, std::size_t size)
{
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A request's size and pipe; false at the end of the requests.
bool receive_request(int sock, std::uint64_t *size, int *fd)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{size, sizeof *size};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
        return false;
    std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    return read_all(sock, reinterpret_cast<char *>(size) + n, sizeof *size - n);
}

[[noreturn]] void serve(int sock, pid_t run)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != run)
        _exit(1);
    pid_t self = getpid();
    compile_child_filter();
    running_child children[256];
    int count = 0;
    for (;;) {
        // Reaps the children that have ended, and kills those past their time.
        double now = monotonic_seconds();
        double wait = 60;
        for (int i = 0; i < count;) {
            if (now >= children[i].deadline)
                kill(children[i].pid, SIGKILL);
            if (waitpid(children[i].pid, nullptr, WNOHANG) != 0) {
                children[i] = children[--count];
                continue;
            }
            if (children[i].deadline - now < wait)
                wait = children[i].deadline - now;
            i++;
        }
        pollfd p{sock, POLLIN, 0};
        // Children end without telling; look again every few milliseconds.
        int wait_ms = count > 0 ? 5 : static_cast<int>(wait * 1000) + 1;
        if (poll(&p, 1, wait_ms) <= 0)
            continue;
        std::uint64_t size;
        int fd;
        if (!receive_request(sock, &size, &fd))
            break;
        char *doc = static_cast<char *>(std::malloc(size + 1));
        if (doc == nullptr || !read_all(sock, doc, size))
            break;
        doc[size] = '\0'; // as a fetched document ends
        while (count == sizeof children / sizeof children[0]) {
            while (waitpid(children[0].pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            children[0] = children[--count];
        }
        pid_t pid = fork();
        if (pid == 0)
            run_child(doc, size, fd, self);
        close(fd);
        std::free(doc);
        if (pid > 0)
            children[count++] = running_child{pid, monotonic_seconds() + parse_limits.wall_seconds};
        unsigned char started = pid > 0;
        if (!write_all(sock, reinterpret_cast<char *>(&started), 1))
            break;
    }
    // The run has its answers, or is gone.
    for (int i = 0; i < count; i++) {
        kill(children[i].pid, SIGKILL);
        waitpid(children[i].pid, nullptr, 0);
    }
    _exit(0);
}

struct parse_server {
    pid_t pid = -1;
    int sock = -1;
    std::uint64_t sent = 0;    // requests sent
    std::uint64_t replied = 0; // replies read
    parse_job *waiting[256] = {}; // by request number: whose reply it is
};
parse_server server;

// Reads the server's replies that have come, and gives each to its job.
// With `block`, waits until the reply to `request` is in.
void take_replies(bool block, std::uint64_t request)
{
    while (server.replied < server.sent) {
        unsigned char started;
        ssize_t n = recv(server.sock, &started, 1, block ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The server is gone: no reply will come.
                for (; server.replied < server.sent; server.replied++)
                    if (parse_job *job = server.waiting[server.replied % 256])
                        job->reply = 1;
            }
            return;
        }
        if (parse_job *job = server.waiting[server.replied % 256]) {
            job->reply = started;
            server.waiting[server.replied % 256] = nullptr;
        }
        server.replied++;
        if (block && server.replied > request)
            return;
    }
}

void finish(parse_job *job, bool answered)
{
    job->finished = true;
    if (job->fd >= 0) {
        close(job->fd);
        job->fd = -1;
    }
    if (!answered || !answer_decode(job->answer, job->size, &job->result, &job->feed)) {
        job->result = MRSS_ERR_PARSER;
        std::free(job->answer);
        job->answer = nullptr;
        job->size = job->capacity = 0;
    }
}

// Forgets the job's place among the server's replies.
void forget_reply(parse_job *job)
{
    if (job->reply < 0 && server.waiting[job->request % 256] == job)
        server.waiting[job->request % 256] = nullptr;
    job->reply = -1;
}

} // namespace

std::size_t answer_limit(std::size_t size)
{
    return 64 * 1024 + 2 * size;
}

bool answer_decode(const char *data, std::size_t size, int *result, feed_answer *out)
{
    if (data == nullptr || size < header_size ||
        std::memcmp(data, answer_magic, sizeof answer_magic) != 0)
        return false;
    int code = static_cast<unsigned char>(data[4]);
    int version = static_cast<unsigned char>(data[5]);
    std::uint16_t error;
    std::memcpy(&error, data + 6, sizeof error);
    if (code > last_result || version > last_version || error > last_error)
        return false;
    answer_cursor items{data + header_size, data + size};
    if (code != MRSS_OK) {
        *result = code;
        return items.at == items.end;
    }
    answer_cursor check = items;
    feed_item item;
    while (next_item(&check, &item))
        if (!skip_categories(&item.categories))
            return false;
    if (check.at != check.end)
        return false;
    *result = MRSS_OK;
    out->version = version;
    out->error = error;
    out->items = items;
    return true;
}

bool next_item(answer_cursor *c, feed_item *item)
{
    if (c->at >= c->end)
        return false;
    answer_cursor at = *c;
    if (!read_text(&at, &item->title) || !read_text(&at, &item->pub_date) ||
        !read_text(&at, &item->guid, &item->guid_is_permalink) ||
        !read_text(&at, &item->enclosure_url) ||
        static_cast<std::size_t>(at.end - at.at) < sizeof item->enclosure_length)
        return false;
    std::memcpy(&item->enclosure_length, at.at, sizeof item->enclosure_length);
    at.at += sizeof item->enclosure_length;
    item->categories = at;
    // The next item starts past the categories.
    if (!skip_categories(&at))
        return false;
    c->at = at.at;
    return true;
}

bool next_category(answer_cursor *c, const char **text)
{
    return read_category(c, text) == 1;
}

void parse_and_answer(const char *doc, std::size_t size, int answer_fd)
{
    feed_ptr feed;
    int error;
    int result = parse_document(doc, size, &feed, &error);
    answer_writer w(answer_fd, nullptr);
    put_answer(w, result, error, feed.get());
    flush(w);
    // The tree dies with the child: freeing it would only cost time. Kept
    // where a leak checker sees it, it is not taken for a leak.
    kept_tree = feed.release();
}

parse_job::~parse_job()
{
    parse_release(this);
}

bool parse_server_start()
{
    errno_keeper keep;
    if (server.pid > 0)
        return true;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    pid_t run = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        // The run's connections, files and pipes are none of its business.
        if (ends[1] != 3) {
            dup2(ends[1], 3);
            close(ends[1]);
        }
        close_range(4, ~0U, 0);
        serve(3, run);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    server.pid = pid;
    server.sock = ends[0];
    server.sent = server.replied = 0;
    return true;
}

void parse_server_stop()
{
    errno_keeper keep;
    if (server.pid <= 0)
        return;
    close(server.sock);
    while (waitpid(server.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (parse_job *&job : server.waiting)
        if (job != nullptr) {
            job->reply = 1;
            job = nullptr;
        }
    server.pid = -1;
    server.sock = -1;
}

bool parse_start(parse_job *job, const char *doc, std::size_t size)
{
    errno_keeper keep;
    if (server.pid <= 0 || server.sent - server.replied >= 256)
        return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    std::uint64_t length = size;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{&length, sizeof length};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ends[1], sizeof(int));
    ssize_t n;
    while ((n = sendmsg(server.sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    close(ends[1]);
    bool sent = n == static_cast<ssize_t>(sizeof length);
    for (std::size_t at = 0; sent && at < size;) {
        ssize_t m = send(server.sock, doc + at, size - at, MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR)
            continue;
        sent = m > 0;
        at += m > 0 ? static_cast<std::size_t>(m) : 0;
    }
    if (!sent) {
        // The server is gone, or the stream to it broken: no more requests.
        close(ends[0]);
        close(server.sock);
        server.sock = -1;
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
        return false;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    job->fd = ends[0];
    job->limit = answer_limit(size);
    // The server stops the child at its time; this is for a server that
    // could not.
    job->deadline = monotonic_seconds() + parse_limits.wall_seconds + 10;
    job->started = true;
    job->finished = false;
    job->request = server.sent;
    job->reply = -1;
    server.waiting[server.sent % 256] = job;
    server.sent++;
    return true;
}

void parse_in_process(parse_job *job, const char *doc, std::size_t size)
{
    parse_release(job);
    errno_keeper keep;
    job->limit = answer_limit(size);
    job->started = true;
    feed_ptr feed;
    int error;
    int result = parse_document(doc, size, &feed, &error);
    answer_writer w(-1, job);
    put_answer(w, result, error, feed.get());
    flush(w);
    finish(job, !w.failed);
}

bool parse_collect(parse_job *job, double now)
{
    errno_keeper keep;
    if (job->finished || job->fd < 0)
        return job->finished;
    if (job->reply < 0)
        take_replies(false, 0);
    for (;;) {
        // Room for more, or, at the limit, one byte to tell whether the
        // answer ends there or goes on past it.
        char past;
        bool room = grow_answer(job, 1);
        char *into = room ? job->answer + job->size : &past;
        ssize_t n = read(job->fd, into, room ? job->capacity - job->size : 1);
        if (n > 0 && !room) {
            // More than any document of its size can say: closing the pipe
            // ends the child at its next write.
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
        // one cut short by its death is malformed.
        if (job->reply < 0)
            take_replies(true, job->request);
        if (job->reply == 0) {
            job->no_child = true;
            job->finished = true;
            close(job->fd);
            job->fd = -1;
            return true;
        }
        finish(job, true);
        return true;
    }
    if (now >= job->deadline)
        finish(job, false);
    return job->finished;
}

void parse_wait(parse_job *job)
{
    errno_keeper keep;
    while (job->started && !parse_collect(job, monotonic_seconds())) {
        pollfd p{job->fd, POLLIN, 0};
        int left_ms = static_cast<int>((job->deadline - monotonic_seconds()) * 1000) + 1;
        poll(&p, 1, left_ms > 0 ? left_ms : 0);
    }
}

void parse_release(parse_job *job)
{
    errno_keeper keep;
    forget_reply(job);
    if (job->fd >= 0)
        close(job->fd); // a child still writing ends at its next write
    std::free(job->answer);
    job->fd = -1;
    job->answer = nullptr;
    job->size = job->capacity = job->limit = 0;
    job->started = job->finished = job->no_child = false;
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

bool parse_filter_possible()
{
    return !RUNNING_ON_VALGRIND && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
