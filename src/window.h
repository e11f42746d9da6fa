// Phase one's read-ahead window: the list is read ahead, every feed in it
// fetched and its document parsed as soon as it can be, and the feeds are
// scanned strictly in list order.
#ifndef WAVELOT_WINDOW_H
#define WAVELOT_WINDOW_H

#include "episode.h"
#include "list.h"

#include <cstddef>
#include <cstdint>

// Feeds in the window at most: fetching, parsing, or waiting for their
// turn. Each round trip of a slow network serves the whole window: 256
// keeps a list of hundreds of feeds at a few round trips.
constexpr int fetch_window = 256;

// Phase one's byte budget, which the window holds: documents arriving,
// fetched and waiting, or being written to their children, and the answer
// of every running parse at its limit. The window's first feed may always
// hold its document and its answer at their limits (first_feed_bytes), so
// that it never waits; the feeds behind it share the rest, and no fetch or
// parse of theirs starts past it. Tests may shorten it.
extern std::size_t phase_one_bytes;

// What the window's first feed may hold at once.
std::size_t first_feed_bytes();

// The most bytes held behind the first feed at once during the last
// scan_list, and what was still held at its end (for measurement).
extern std::size_t window_behind_peak;
extern std::size_t window_behind_left;

// Phase one: every piece of the list is fetched and parsed, and scanned
// when its turn comes, so that what is said and queued is exactly what
// fetching and parsing one feed after another would give.
void scan_list(feed_list *list, episode_list *queue, std::int32_t max_days);

#endif
