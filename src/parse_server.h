// The parse server: the program's own file, started afresh by the run
// before it confines itself, forks a child for every document the run
// sends, and nothing else. It holds no document, no URL and nothing of the
// run's environment; its children see their own document and nothing more.
#ifndef WAVELOT_PARSE_SERVER_H
#define WAVELOT_PARSE_SERVER_H

#include <cstddef>

// What a child runs on its document, once jailed: it writes its answer to
// `answer_fd`.
using parse_body = void (*)(const char *doc, std::size_t size, int answer_fd);

// The program's own: libmrss's parse of the document, answered.
void parse_and_answer(const char *doc, std::size_t size, int answer_fd);

// Bodies by name, for a test binary that serves as its own parse server.
struct parse_body_entry {
    const char *name;
    parse_body body;
};

// When this process was started as a parse server (its argv[0] says so),
// serves the run that started it and exits; otherwise returns at once.
// Beside "parse", the children may run the `count` named `bodies`.
void parse_server_if_asked(int argc, char **argv, const parse_body_entry *bodies = nullptr,
                           std::size_t count = 0);

#endif
