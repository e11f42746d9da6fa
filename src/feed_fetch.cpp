#include "feed_fetch.h"

#include "buffer.h"
#include "transfer_guard.h"
#include "transfer_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void free_document(feed_fetch *f)
{
    if (f->budget != nullptr)
        budget_release(f->budget, f->charged);
    f->charged = 0;
    std::free(f->body);
    f->body = nullptr;
    f->size = f->capacity = 0;
}

// The write callback of a feed fetch: the document grows in memory, within
// its limit. Behind the first fetch, a document whose buffer would take the
// window past its budget is given up for now and fetched again when its
// turn comes: pausing it instead would keep its connection, which the
// first fetch may be waiting for.
std::size_t keep_feed_bytes(char *block, std::size_t size, std::size_t count, void *user)
{
    auto *f = static_cast<feed_fetch *>(user);
    std::size_t n = size * count;
    if (n > limits.feed_body_max - f->size) {
        f->error = EFBIG;
        return 0;
    }
    // One byte more for a terminator: libnxml reads the byte after the text.
    std::size_t most = limits.feed_body_max + 1;
    std::size_t grown = buffer_capacity_for(f->capacity, f->size + n + 1, most);
    std::size_t more = grown - f->capacity;
    if (more > 0 && f->budget != nullptr) {
        if (!budget_charge(f->budget, more)) {
            f->deferred = true;
            return 0;
        }
        f->charged += more;
    }
    if (!buffer_grow(&f->body, &f->capacity, f->size + n + 1, most)) {
        f->error = ENOMEM;
        return 0;
    }
    std::memcpy(f->body + f->size, block, n);
    f->size += n;
    f->body[f->size] = '\0';
    return n;
}

// A fetch that has ended: its handle goes, its error is kept. A deferred
// one is not done: it starts again when it leads the window.
void fetch_ended(transfer *t, CURLcode code)
{
    auto *f = static_cast<feed_fetch *>(t->owner);
    long os_errno = 0;
    curl_easy_getinfo(t->handle, CURLINFO_OS_ERRNO, &os_errno);
    int guarded = guard_error_number(t->guard);
    transfer_release(t);
    if (f->deferred) {
        free_document(f);
    } else if (f->error == 0) {
        if (code != CURLE_OK)
            f->error = guarded != 0 ? guarded : transfer_error_number(code, os_errno);
        else if (f->size == 0)
            f->error = ENODATA; // nothing to parse
    }
    f->done = !f->deferred;
    if (f->deferred && f->budget == nullptr) // it led the window before it ended
        feed_fetch_start(f, nullptr);
}

} // namespace

feed_fetch::~feed_fetch()
{
    feed_fetch_release(this);
}

void feed_fetch_start(feed_fetch *f, byte_budget *budget)
{
    f->started = std::time(nullptr);
    f->budget = budget;
    f->deferred = false;
    f->done = false;
    f->error = 0;
    if (!transfer_init(&f->fetch)) {
        f->error = ENOMEM;
        f->done = true;
        return;
    }
    f->fetch.ended = fetch_ended;
    f->fetch.owner = f;
    CURLcode set = set_feed_options(&f->fetch, f->line, keep_feed_bytes, f);
    if (set != CURLE_OK || !transfer_start(&f->fetch)) {
        transfer_release(&f->fetch);
        f->error = set != CURLE_OK ? transfer_error_number(set, 0) : ENOMEM;
        f->done = true;
    }
}

void feed_fetch_lead(feed_fetch *f)
{
    if (f->budget != nullptr)
        budget_release(f->budget, f->charged);
    f->budget = nullptr;
    f->charged = 0;
    if (f->deferred && f->fetch.handle == nullptr)
        feed_fetch_start(f, nullptr);
}

void feed_fetch_release(feed_fetch *f)
{
    transfer_release(&f->fetch);
    free_document(f);
    f->budget = nullptr;
    f->deferred = false;
    f->done = true;
}

void feed_fetch_free_document(feed_fetch *f)
{
    free_document(f);
}
