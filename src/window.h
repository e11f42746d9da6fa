// Phase one's read-ahead window: the list is read ahead, every feed in it
// fetched and its document parsed as soon as it can be, and the feeds are
// scanned strictly in list order.
#ifndef WAVELOT_WINDOW_H
#define WAVELOT_WINDOW_H

#include "episode.h"

#include <cstdint>
#include <cstdio>

// Feeds in the window at most: fetching, parsing, or waiting for their
// turn. Each round trip of a slow network serves the whole window: 256
// keeps a list of hundreds of feeds at a few round trips. Its documents'
// bytes are bounded apart (feed_limits.window_bytes).
constexpr int fetch_window = 256;

// Phase one: every piece of the list file is fetched and parsed, and
// scanned when its turn comes, so that what is said and queued is exactly
// what fetching and parsing one feed after another would give.
void scan_list(std::FILE *list, episode_list *queue, std::int32_t max_days);

#endif
