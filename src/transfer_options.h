// Every libcurl option the program sets, in one place, grouped by what it
// is for: the run's multi and share handles, then what every transfer
// shares, then a feed's fetch and an episode's download. Each function
// returns the first result that is not OK, and a transfer whose options
// could not all be set does not start: a feed so refused costs that feed,
// an episode that episode.
#ifndef WAVELOT_TRANSFER_OPTIONS_H
#define WAVELOT_TRANSFER_OPTIONS_H

#include "version.h"

#include <cstddef>

#include <curl/curl.h>

struct transfer;

// Sent with every feed and episode request; some hosts refuse anonymous clients.
constexpr const char *user_agent = "wavelot/" WAVELOT_VERSION;

// A server gets at most this many connections at once; HTTP/2 multiplexes
// more fetches over them.
constexpr long connections_per_host = 4;
// Connections open at once, in use or kept for reuse, at most: every TLS
// connection may hold its own copy of the trust store (bench/README.md),
// so that a list of many servers stays bounded in memory.
constexpr long connections_max = 64;

// An episode's receive buffer: libcurl reads up to this much at once, and
// the part file's stream gathers the callback's pieces into writes this
// large, so a 1 GiB episode takes thousands of system calls, not hundreds
// of thousands.
constexpr long receive_buffer_bytes = 256 * 1024;

// Limits of every transfer, and of the feed fetches on top of them. Tests
// may shorten them.
struct transfer_limits {
    long connect_timeout_seconds;
    long max_redirects;
    long feed_timeout_seconds;    // one whole fetch
    std::size_t feed_body_max;    // one document; a longer one fails the fetch
};
extern transfer_limits limits;

CURLMcode set_multi_options(CURLM *multi);
CURLSHcode set_share_options(CURLSH *share);

// A feed's fetch of `url`, the list's own text: its body goes to `write`.
CURLcode set_feed_options(transfer *t, const char *url, curl_write_callback write, void *data);

// An episode's download of `url`, a feed's text: its body goes to `write`.
CURLcode set_episode_options(transfer *t, const char *url, curl_write_callback write,
                             void *data);

// A test seam: setting this option fails, as with a libcurl that refuses it.
extern CURLoption option_refused_for_tests;

#endif
