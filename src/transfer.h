// The run's transfers: one libcurl multi handle, and with it one connection
// cache, one share handle for TLS sessions and one trust store, through
// which every feed fetch and every episode download of a run goes. A
// transfer is started with its options set (transfer_options.h) and tells
// its owner when it has ended; nothing here knows what a feed or an
// episode is.
#ifndef WAVELOT_TRANSFER_H
#define WAVELOT_TRANSFER_H

#include "transfer_guard.h"

#include <curl/curl.h>

// One transfer of the run, owned by what started it. `ended` is told once,
// when the transfer has ended by itself, with its result; the handle is
// then out of the run's multi handle, and the owner releases it.
struct transfer {
    CURL *handle = nullptr;
    void (*ended)(transfer *t, CURLcode code) = nullptr;
    void *owner = nullptr;
    transfer_guard guard; // what its limits have seen of it
    bool running = false; // in the run's multi handle

    transfer() = default;
    transfer(const transfer &) = delete;
    transfer &operator=(const transfer &) = delete;
    ~transfer();
};

// A new handle for `t`, or false without memory (or libcurl).
bool transfer_init(transfer *t);

// Adds `t` (its options set) to the run's transfers. False when it could
// not be added: it has not started, and `ended` is not told.
bool transfer_start(transfer *t);

// Takes `t` out of the run's transfers, ended or not, and frees its handle.
void transfer_release(transfer *t);

// Moves every transfer on; with `wait_ms`, first waits that long at most
// until one of them, or one of the `extra` descriptors, has something to
// do. The caller has moved them on just before, so nothing that is
// already done goes unseen during the wait.
void transfers_run(int wait_ms, curl_waitfd *extra, unsigned extra_count);

// Runs `t` (its options set) to its end, the other transfers moving on
// meanwhile; returns its result. `ended` is not told.
CURLcode transfer_perform(transfer *t);

// Transfers of the run started and not yet ended.
int transfers_running();

// The share handle every transfer joins, or null where it could not be made.
CURLSH *transfer_share();
// The trust store's bundle, or null where libcurl's own defaults stay.
const char *transfer_trust_store();

// The system error number that tells a user why a transfer failed, from
// libcurl's result and the connection's own error number.
int transfer_error_number(CURLcode code, long os_errno);

#endif
