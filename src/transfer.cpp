#include "transfer.h"

#include "transfer_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The run's multi handle: its connection cache and name cache serve every
// transfer, so a host that serves several feeds or episodes is connected
// to once. TLS sessions are shared too, so a new connection resumes one.
struct run_handles {
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    bool made = false;
    int running = 0; // transfers started and not yet ended
    ~run_handles()
    {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (share != nullptr)
            curl_share_cleanup(share);
    }
};

run_handles handles;

// The trust store. Where libcurl names only a certificate directory (as
// Debian's GnuTLS build does), its TLS library reads every file in it for
// every new connection, a few hundred. The bundle that
// update-ca-certificates keeps in that directory holds the same trust:
// read alone, it costs one file per connection (or one per run, where the
// library caches the store). Without the bundle, libcurl's own defaults stay.
char ca_bundle[PATH_MAX] = "";

void choose_trust_store()
{
    int saved = errno; // warnings show what the run's own calls left
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    if (v != nullptr && v->capath != nullptr) {
        const char *file = v->cainfo;
        char in_dir[PATH_MAX];
        if (file == nullptr) {
            int n = std::snprintf(in_dir, sizeof in_dir, "%s/ca-certificates.crt", v->capath);
            file = n > 0 && static_cast<std::size_t>(n) < sizeof in_dir ? in_dir : nullptr;
        }
        if (file != nullptr && access(file, R_OK) == 0 && std::strlen(file) < sizeof ca_bundle)
            std::strcpy(ca_bundle, file);
    }
    errno = saved;
}

// The run's handles, made when first needed. A multi handle whose options
// cannot be set starts no transfer.
run_handles &run()
{
    if (!handles.made) {
        handles.made = true;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        choose_trust_store();
        handles.share = curl_share_init();
        if (handles.share != nullptr && set_share_options(handles.share) != CURLSHE_OK) {
            curl_share_cleanup(handles.share);
            handles.share = nullptr;
        }
        handles.multi = curl_multi_init();
        if (handles.multi != nullptr && set_multi_options(handles.multi) != CURLM_OK) {
            curl_multi_cleanup(handles.multi);
            handles.multi = nullptr;
        }
    }
    return handles;
}

void take_out(transfer *t)
{
    if (!t->running)
        return;
    curl_multi_remove_handle(run().multi, t->handle);
    t->running = false;
    handles.running--;
}

// Moves every transfer on and tells the owners of those that ended. The
// result is `waited`'s, when it has ended, else -1.
int collect(transfer *waited)
{
    CURLM *multi = run().multi;
    int still = 0;
    curl_multi_perform(multi, &still);
    int result = -1;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        char *data = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &data);
        auto *t = reinterpret_cast<transfer *>(data);
        CURLcode code = guard_result(t->guard, msg->data.result);
        take_out(t);
        if (t == waited)
            result = code;
        else if (t->ended != nullptr)
            t->ended(t, code); // may start transfers again: msg is not read after this
    }
    return result;
}

constexpr int poll_ms = 1000;

} // namespace

transfer::~transfer()
{
    transfer_release(this);
}

bool transfer_init(transfer *t)
{
    transfer_release(t);
    if (run().multi == nullptr)
        return false;
    t->handle = curl_easy_init();
    t->guard = transfer_guard{};
    return t->handle != nullptr;
}

bool transfer_start(transfer *t)
{
    CURLM *multi = run().multi;
    if (multi == nullptr || t->handle == nullptr ||
        curl_easy_setopt(t->handle, CURLOPT_PRIVATE, t) != CURLE_OK ||
        curl_multi_add_handle(multi, t->handle) != CURLM_OK)
        return false;
    t->running = true;
    handles.running++;
    return true;
}

void transfer_release(transfer *t)
{
    if (t->handle == nullptr)
        return;
    take_out(t);
    curl_easy_cleanup(t->handle);
    t->handle = nullptr;
}

void transfers_run(int wait_ms, curl_waitfd *extra, unsigned extra_count)
{
    CURLM *multi = run().multi;
    if (multi == nullptr) // no transfer could start, so there is nothing to wait for
        return;
    if (wait_ms > 0)
        curl_multi_poll(multi, extra, extra_count, wait_ms, nullptr);
    collect(nullptr);
}

CURLcode transfer_perform(transfer *t)
{
    if (!transfer_start(t))
        return CURLE_OUT_OF_MEMORY;
    int code;
    while ((code = collect(t)) < 0)
        curl_multi_poll(run().multi, nullptr, 0, poll_ms, nullptr);
    return static_cast<CURLcode>(code);
}

int transfers_running()
{
    return handles.running;
}

CURLSH *transfer_share()
{
    return run().share;
}

const char *transfer_trust_store()
{
    run();
    return ca_bundle[0] != '\0' ? ca_bundle : nullptr;
}

int transfer_error_number(CURLcode code, long os_errno)
{
    // Outcomes that say why by themselves come first: after a timeout the
    // connection's own number is often a stale EINPROGRESS.
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ETIMEDOUT;
    case CURLE_FILESIZE_EXCEEDED:
        return EFBIG;
    case CURLE_TOO_MANY_REDIRECTS:
        return ELOOP;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return EPROTONOSUPPORT;
    case CURLE_URL_MALFORMAT:
        return EINVAL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ENXIO;
    case CURLE_OUT_OF_MEMORY:
        return ENOMEM;
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
        return ENOTSUP; // an option this libcurl refused
    default:
        break;
    }
    if (os_errno != 0)
        return static_cast<int>(os_errno);
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return ECONNREFUSED;
    case CURLE_GOT_NOTHING:
        return ENODATA;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return ECONNRESET;
    case CURLE_PEER_FAILED_VERIFICATION:
        return EKEYREJECTED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return EPROTO;
    case CURLE_BAD_CONTENT_ENCODING:
        return EBADMSG;
    case CURLE_FILE_COULDNT_READ_FILE:
        return ENOENT;
    default:
        return EIO;
    }
}
