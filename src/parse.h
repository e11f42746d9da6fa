// The parse children: every fetched document is parsed by libmrss in a
// child process that can do nothing but use memory, write its answer to
// its pipe and exit. The answer holds exactly what the scanner reads of
// the document; the parent reads it as hostile input.
#ifndef WAVELOT_PARSE_H
#define WAVELOT_PARSE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- The answer, as the parent reads it.

// A place in an answer and its end; every read through it is checked.
struct answer_cursor {
    const char *at;
    const char *end;
};

// One item, its texts inside the answer (null: the document had none).
struct feed_item {
    const char *title;
    const char *pub_date;
    const char *guid;
    bool guid_is_permalink;
    const char *enclosure_url;
    std::int32_t enclosure_length;
    answer_cursor categories; // read with next_category
};

// A checked answer of a document that parsed.
struct feed_answer {
    int version;         // libmrss's version of the document
    int error;           // the system error number the parse left, or 0
    answer_cursor items; // read with next_item
};

// Checks a whole answer of `size` bytes at `data`: true when it is well
// formed throughout, with libmrss's result code for the document in
// `*result` and, when that is 0, its items in `*out`.
bool answer_decode(const char *data, std::size_t size, int *result, feed_answer *out);

// The next item: true with `*item` filled and the cursor moved past it;
// false at the end of the answer, or where it is malformed.
bool next_item(answer_cursor *items, feed_item *item);

// The next category of an item: true with its text (null when it has
// none); false at the end of the item's list, or where it is malformed.
bool next_category(answer_cursor *categories, const char **text);

// The largest answer a document of `size` bytes can have: entities may
// make a text longer than it stood in the document, but never this long.
std::size_t answer_limit(std::size_t size);

// ---- The children.

// Limits of one parse child. Tests may shorten them.
struct parse_child_limits {
    long cpu_seconds;         // the kernel stops the child past this much CPU time
    double wall_seconds;      // the server kills it past this much time
    std::size_t memory_bytes; // address space beyond what the child starts with
};
extern parse_child_limits parse_limits;

// What runs in the child once it is jailed: it writes its answer to
// `answer_fd`. A test seam; the program's own is parse_and_answer.
using parse_body = void (*)(const char *doc, std::size_t size, int answer_fd);
extern parse_body parse_child_body;
void parse_and_answer(const char *doc, std::size_t size, int answer_fd);

// The parse server: a process of the run that forks a jailed child for
// every document. Started while the run is small, it takes what the
// limits and the body are at that moment. False when it cannot be
// started: documents are then parsed in the process.
bool parse_server_start();
// Ends the server and any child still running.
void parse_server_stop();

// One document's parse, in a child or, where none can be started, in the
// process.
struct parse_job {
    int fd = -1;            // the read end of the answer pipe
    double deadline = 0;    // on the monotonic clock
    char *answer = nullptr; // what came back so far
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t limit = 0; // more than this is not an answer
    std::uint64_t request = 0; // the server's number for it
    int reply = -1;            // the server's: 1 a child was started, 0 none could be
    bool started = false;
    bool finished = false;
    bool no_child = false; // finished without a parse: no child could be started
    int result = 0;     // once finished: libmrss's result code for the document
    feed_answer feed{}; // once finished with result 0: the checked answer

    parse_job() = default;
    parse_job(const parse_job &) = delete;
    parse_job &operator=(const parse_job &) = delete;
    ~parse_job();
};

// Sends `doc` (`size` bytes) to the server, to be parsed in a new child.
// False when there is no server to send it to: nothing was started then.
bool parse_start(parse_job *job, const char *doc, std::size_t size);

// Parses `doc` (`size` bytes followed by a NUL) in this process, by the
// same rules, into the same answer.
void parse_in_process(parse_job *job, const char *doc, std::size_t size);

// Takes what the child has written so far, without waiting; once its
// answer has ended, or it has passed the answer's limit, the job is
// finished and its answer checked. Returns whether the job is finished.
bool parse_collect(parse_job *job, double now);

// Waits until the job is finished.
void parse_wait(parse_job *job);

// Ends the job and frees its answer; a child still writing ends at its
// next write.
void parse_release(parse_job *job);

// Children at once: one per core this process may run on.
int parse_children_max();

// Whether the children's system-call filter can be in force here: not
// where the kernel lacks seccomp, nor under valgrind, whose own calls the
// filter would stop.
bool parse_filter_possible();

// Seconds on the monotonic clock.
double monotonic_seconds();

#endif
