#include "transfer_options.h"

#include "transfer.h"
#include "transfer_guard.h"

#include <strings.h>

transfer_limits limits = {
    30,       // connect timeout, name lookup included
    20,       // redirects
    300,      // a whole feed fetch
    64 << 20, // a feed document: the largest real feeds are a few MiB
};

CURLoption option_refused_for_tests = static_cast<CURLoption>(0);

namespace {

// Keeps the first failing result; the options after it are not set.
struct easy_options {
    CURL *handle;
    CURLcode first = CURLE_OK;

    template <typename T> easy_options &operator()(CURLoption option, T value)
    {
        if (first == CURLE_OK)
            first = option == option_refused_for_tests ? CURLE_UNKNOWN_OPTION
                                                        : curl_easy_setopt(handle, option, value);
        return *this;
    }
};

// The web's protocols, for requests and for redirects. These options must
// never be skipped: without them libcurl would let a feed's enclosure, or
// any redirect, use every protocol it was built with (file:// to read the
// user's files, dict://, gopher://, smb:// ...).
constexpr const char *web_protocols = "http,https";

CURLcode web_only(easy_options &set, bool requests)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_REDIR_PROTOCOLS_STR, web_protocols);
    if (requests)
        set(CURLOPT_PROTOCOLS_STR, web_protocols);
#else
    set(CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
    if (requests)
        set(CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
#endif
    return set.first;
}

// What every transfer shares: who we are, whom we trust, where redirects
// may lead, and the limits and guards (transfer_guard.h) that keep a
// server from holding or steering the run.
CURLcode set_shared_options(easy_options &set, transfer *t)
{
    // Identity and reporting: libcurl prints nothing of its own.
    set(CURLOPT_VERBOSE, 0L)(CURLOPT_USERAGENT, user_agent);
    // TLS: verified against the system's trust store; sessions shared.
    set(CURLOPT_SSL_VERIFYPEER, 1L)(CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *bundle = transfer_trust_store())
        set(CURLOPT_CAINFO, bundle)(CURLOPT_CAPATH, static_cast<char *>(nullptr));
    if (CURLSH *share = transfer_share())
        set(CURLOPT_SHARE, share);
    // Redirects: followed, a bounded number of times, on the web only.
    set(CURLOPT_FOLLOWLOCATION, 1L)(CURLOPT_MAXREDIRS, limits.max_redirects);
    web_only(set, false);
    // Time: a connection within its limit; a transfer that stalls is ended
    // by the guard. libcurl's own speed check at 1 byte/s makes it look at
    // every transfer each second, which the guard needs to see a stall.
    set(CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_guard_limits.window_seconds));
    set(CURLOPT_NOPROGRESS, 0L)(CURLOPT_XFERINFOFUNCTION, guard_progress)(CURLOPT_XFERINFODATA, t);
    // Addresses: every new connection and every request is seen first.
    set(CURLOPT_OPENSOCKETFUNCTION, guard_open_socket)(CURLOPT_OPENSOCKETDATA, t);
#if LIBCURL_VERSION_NUM >= 0x075000
    set(CURLOPT_PREREQFUNCTION, guard_request)(CURLOPT_PREREQDATA, t);
#endif
    return set.first;
}

} // namespace

CURLMcode set_multi_options(CURLM *multi)
{
    CURLMcode first = curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections_per_host);
    if (first == CURLM_OK)
        first = curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections_max);
    if (first == CURLM_OK)
        first = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections_max);
    if (first == CURLM_OK)
        first = curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    return first;
}

CURLSHcode set_share_options(CURLSH *share)
{
    return curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CURLcode set_feed_options(transfer *t, const char *url, curl_write_callback write, void *data)
{
    easy_options set{t->handle};
    set_shared_options(set, t);
    // The list is the user's own: its URLs go to libcurl as they stand, with
    // every protocol it knows (file:// included); redirects stay on the web.
    set(CURLOPT_URL, url)(CURLOPT_WRITEFUNCTION, write)(CURLOPT_WRITEDATA, data);
    set(CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    set(CURLOPT_TIMEOUT, limits.feed_timeout_seconds);
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.feed_body_max));
    // Over TLS, the handshake tells whether the server multiplexes: fetches
    // wait for it and then share the connection where it does. Plain HTTP
    // would only know from the first response, so there they do not wait.
    if (strncasecmp(url, "https://", 8) == 0)
        set(CURLOPT_PIPEWAIT, 1L);
    return set.first;
}

CURLcode set_episode_options(transfer *t, const char *url, curl_write_callback write, void *data)
{
    easy_options set{t->handle};
    set_shared_options(set, t);
    set(CURLOPT_URL, url)(CURLOPT_WRITEFUNCTION, write)(CURLOPT_WRITEDATA, data);
    // An error page is not an episode.
    set(CURLOPT_FAILONERROR, 1L);
    // A feed must not make us read local files or talk other protocols.
    web_only(set, true);
    set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    return set.first;
}
