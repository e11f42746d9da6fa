// The list file, read whole before phase one, so that every path the run
// will read (its file:// feeds) is known before it confines itself. Its
// pieces are what the driver reads, one after another into its line
// buffer: a line, or 1023 bytes of a longer one, each as a C string.
#ifndef WAVELOT_LIST_H
#define WAVELOT_LIST_H

#include "feed.h"

#include <cstddef>
#include <cstdio>

struct feed_list {
    char *text = nullptr; // the pieces, each followed by its NUL
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t next = 0; // where the next piece to hand out starts

    feed_list() = default;
    feed_list(const feed_list &) = delete;
    feed_list &operator=(const feed_list &) = delete;
    ~feed_list();
};

// Reads `file` to its end (or its first read error, as the end); a list
// larger than memory ends the run.
void list_read(feed_list *list, std::FILE *file);

// The next piece into `line`; false after the last.
bool list_next(feed_list *list, char (&line)[line_size]);

// Calls `each` with the path of every file:// feed of the list, as
// libcurl will open it.
void list_file_paths(const feed_list *list, void (*each)(const char *path, void *data),
                     void *data);

#endif
