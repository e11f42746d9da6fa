// What passes between the run and its parse server, on a Unix socket of
// sequenced packets that the run made before it started the server. The
// server never sees a document's bytes: each document travels through a
// pipe of its own, straight to the child that parses it.
//
//   server -> run, once: parse_hello
//   run -> server:       parse_request; kind parse carries two descriptors,
//                        the read end of the document's pipe (the run
//                        writes its bytes and a NUL there) and the write
//                        end of the answer's pipe
//
// The server answers nothing more: a child that cannot be started, or
// cannot jail itself, leaves the answer's pipe empty, which the run reads
// as a failed parse. The server ends when the run's end of the socket
// closes.
#ifndef WAVELOT_PARSE_WIRE_H
#define WAVELOT_PARSE_WIRE_H

#include <cstddef>
#include <cstdint>

// The argv[0] with which the run starts the program's own file as its
// parse server. The other arguments: the run's process id, the children's
// limits (CPU seconds, wall seconds, memory bytes) and the name of what a
// child runs in place of libmrss's parse (for tests; "parse" otherwise).
constexpr const char *parse_server_name = "wavelot-parse-server";

// The server's descriptor of the socket.
constexpr int parse_server_fd = 3;

// Limits of one parse child. Tests may shorten them.
struct parse_child_limits {
    long cpu_seconds;         // the kernel stops the child past this much CPU time
    double wall_seconds;      // the server kills it past this much time
    std::size_t memory_bytes; // address space beyond its start and its document
};

constexpr std::size_t build_identity_max = 64;

// The messages cross the socket as they lie in memory, between two
// processes of one build: every field at its natural alignment, no byte
// left for the compiler to pad, and each size pinned below.
struct parse_hello {
    char magic[4]; // "wlh1"
    std::uint32_t identity_size;
    unsigned char identity[build_identity_max]; // the server's build
    std::uint8_t child_filter; // 1: the children's system-call filter is in force
    std::uint8_t unused[3];    // 0
};
static_assert(sizeof(parse_hello) == 76, "parse_hello has no padding");

enum parse_request_kind : std::uint32_t {
    request_parse = 1, // parse a document (with its two descriptors)
    request_kill = 2,  // the run has dropped this job: kill its child
};

struct parse_request {
    std::uint32_t kind;
    std::uint32_t unused; // 0
    std::uint64_t job;    // the run's number for it
    std::uint64_t size;   // the document's bytes, without its NUL
};
static_assert(sizeof(parse_request) == 24, "parse_request has no padding");

// This program's build, as its ELF build id (its version where the linker
// wrote none): the run and the server it starts must be the same build.
std::size_t build_identity(unsigned char *out, std::size_t room);

// A hello message of this build.
parse_hello make_hello(bool child_filter);

// Whether `hello`, of `size` bytes, is a hello of this very build.
bool hello_is_ours(const parse_hello &hello, std::size_t size);

#endif
