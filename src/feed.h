// One feed: what its fetch and parse gave, and its eligible items queued.
#ifndef WAVELOT_FEED_H
#define WAVELOT_FEED_H

#include "episode.h"
#include "answer.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// What became of one feed: its fetch failed, its document did not parse,
// or these are its items.
struct feed_outcome {
    int fetch_error;           // non-zero: the fetch failed, with this errno
    int parse_result;          // else libmrss's result code for the document
    const feed_answer *answer; // with result 0: the document's items
};

// A piece of the list file as the driver reads it: a line, or 1023 bytes
// of a longer one, and its NUL.
constexpr std::size_t line_size = 1024;

// A list piece as a feed URL: cut in place at its first CR or LF.
char *cut_line_end(char *line);

// One piece of the list file and what became of its feed: the eligible
// items are queued, aged against `now`, the time the fetch started.
// `line` is cut at its line end. Always returns 1; failures show only in
// the warnings.
int scan_feed(char *line, const feed_outcome &feed, std::time_t now, episode_list *list,
              std::int32_t max_days);

#endif
