/*
 * Reads the list file into one growing buffer of NUL-terminated pieces. list_next hands them out
 * in order through the `next` cursor, while list_file_paths walks every piece without moving that
 * cursor.
 */
#include "list.h"

#include "buffer.h"
#include "diag.h"
#include "url.h"

#include <climits>
#include <cstdlib>
#include <cstring>

feed_list::~feed_list()
{
    std::free(text);
}

void list_read(feed_list *list, std::FILE *file)
{
    char line[line_size];
    // fgets stops at a newline or after line_size - 1 bytes, so a longer line becomes several
    // pieces. Copying strlen + 1 bytes keeps each NUL as the separator.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::size_t n = std::strlen(line) + 1;
        if (!buffer_grow(&list->text, &list->capacity, list->size + n, SIZE_MAX / 2))
            err(fatal_status(), "Memory allocation error");
        std::memcpy(list->text + list->size, line, n);
        list->size += n;
    }
}

bool list_next(feed_list *list, char (&line)[line_size])
{
    // Once `next` reaches `size`, every piece has been handed out.
    if (list->next >= list->size)
        return false;
    const char *piece = list->text + list->next;
    std::size_t n = std::strlen(piece) + 1;
    std::memcpy(line, piece, n);
    list->next += n;
    return true;
}

void list_file_paths(const feed_list *list, void (*each)(const char *path, void *data),
                     void *data)
{
    char line[line_size];
    char path[PATH_MAX];
    for (std::size_t at = 0; at < list->size;) {
        std::size_t n = std::strlen(list->text + at) + 1;
        std::memcpy(line, list->text + at, n);
        at += n;
        // The line end is cut first so that it does not become part of the path.
        if (file_url_path(cut_line_end(line), path, sizeof path))
            each(path, data);
    }
}
