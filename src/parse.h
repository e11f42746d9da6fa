// The run's side of the parse children: every fetched document goes to a
// child of the parse server, which the run starts before it confines
// itself, and what comes back is read as hostile input. No document is
// ever parsed in the run: a document whose child cannot be started or
// jailed, every document after the server is gone, and every document of
// a run whose server could not be started at all, costs its feed.
#ifndef WAVELOT_PARSE_H
#define WAVELOT_PARSE_H

#include "answer.h"
#include "parse_wire.h"

#include <cstddef>
#include <cstdint>

// The children's limits, passed to the server when it starts. Tests may
// shorten them.
extern parse_child_limits parse_limits;

// What the children run in place of libmrss's parse: a name the server
// knows ("parse"). A test seam: a test binary serves bodies of its own.
extern const char *parse_child_body;

// Starts the parse server, if it was not started yet, without waiting for
// it to be ready. Returns whether one was started.
bool parse_server_start();
// Ends the server (it kills any child still running) and waits for it.
void parse_server_stop();

// Where no server could be started, says why, once: every document of
// the run costs its feed.
void parse_say_why_unparsed();
// The children parse without their system-call filter: the kernel has no
// seccomp, or the filter could not be built.
bool parse_children_lack_filter();

// One document's parse.
struct parse_job {
    int fd = -1;            // the read end of the answer's pipe
    int doc_fd = -1;        // the write end of the document's, while it is written
    const char *doc = nullptr; // what is still to go, and its NUL
    std::size_t doc_left = 0;
    double deadline = 0;    // on the monotonic clock
    char *answer = nullptr; // what came back so far
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t limit = 0;    // more than this is not an answer
    std::uint64_t number = 0; // the job's, as the server knows it
    bool started = false;
    bool finished = false;
    int result = 0;     // once finished: libmrss's result code for the document
    feed_answer feed{}; // once finished with result 0: the checked answer

    parse_job() = default;
    parse_job(const parse_job &) = delete;
    parse_job &operator=(const parse_job &) = delete;
    ~parse_job();
};

// Starts the parse of `doc` (`size` bytes followed by a NUL): sends it to
// a new child; or, where there is no server, fails it. The job may be
// finished on return. The document is written to the child as it reads
// it: the caller keeps it while parse_holds_document says so.
void parse_start(parse_job *job, const char *doc, std::size_t size);
bool parse_holds_document(const parse_job *job);

// Writes what the child's pipe takes of its document, and takes what the
// child has written so far, without waiting; once its
// answer has ended, or it has passed the answer's limit or its time, the
// job is finished and its answer checked. Returns whether it is finished.
bool parse_collect(parse_job *job, double now);

// Waits until the job is finished.
void parse_wait(parse_job *job);

// Ends the job and frees its answer; a child still running is killed.
void parse_release(parse_job *job);

// Children at once: one per core this process may run on.
int parse_children_max();

#endif
