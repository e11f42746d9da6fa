// One feed's fetch in phase one's read-ahead window: the list piece it is
// for, and its document as it arrives, within the document's limit and,
// behind the window's first feed, within the window's byte budget.
#ifndef WAVELOT_FEED_FETCH_H
#define WAVELOT_FEED_FETCH_H

#include "budget.h"
#include "feed.h"
#include "transfer.h"

#include <cstddef>
#include <ctime>

struct feed_fetch {
    char line[line_size] = {}; // the piece as read, cut at its line end
    std::time_t started = 0;   // the feed's reference time for the age filter
    transfer fetch;
    char *body = nullptr; // the document received so far
    std::size_t size = 0;
    std::size_t capacity = 0;
    byte_budget *budget = nullptr; // what the document is charged to; null for the first
    std::size_t charged = 0;       // what it holds of that budget
    bool deferred = false; // given up for the window's bytes: fetched again as first
    bool done = true;
    int error = 0; // when done: 0, or the system error number saying why it failed

    feed_fetch() = default;
    feed_fetch(const feed_fetch &) = delete;
    feed_fetch &operator=(const feed_fetch &) = delete;
    ~feed_fetch();
};

// Starts fetching `f->line` (already cut). Its document is charged to
// `budget` as it grows; a document that would pass it is given up for now
// and fetched again once it leads the window. With no budget, the fetch
// is the window's first and nothing holds it back. A fetch that cannot
// even start is done at once, with its error.
void feed_fetch_start(feed_fetch *f, byte_budget *budget);

// The fetch has become the window's first: its document is no longer
// charged, nothing holds it back any more, and a deferred one starts again.
void feed_fetch_lead(feed_fetch *f);

// Ends a fetch (finished or not) and frees its document.
void feed_fetch_release(feed_fetch *f);

// Frees the document of a finished fetch: its parse has all of it.
void feed_fetch_free_document(feed_fetch *f);

#endif
