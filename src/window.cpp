#include "window.h"

#include "answer.h"
#include "budget.h"
#include "clock.h"
#include "diag.h"
#include "feed.h"
#include "feed_fetch.h"
#include "parse.h"
#include "transfer.h"
#include "transfer_options.h"

#include <curl/curl.h>

std::size_t phase_one_bytes = 256 << 20;
std::size_t window_behind_peak = 0;
std::size_t window_behind_left = 0;

namespace {

// One feed of the window: its fetch, then its document's parse.
struct window_slot {
    feed_fetch fetch;
    parse_job parse;
    std::size_t answer_charged = 0; // the parse's answer, at its limit
};

// A ring of slots in list order, from `first`, and the bytes that those
// behind the first may hold.
struct read_ahead {
    window_slot slots[fetch_window];
    int first = 0;
    int count = 0;
    bool more = true; // the list has not ended
    int children = 0; // parses running in children
    int children_max = parse_children_max() < fetch_window ? parse_children_max() : fetch_window;
    byte_budget behind;

    window_slot &at(int i) { return slots[(first + i) % fetch_window]; }
};

constexpr int poll_ms = 1000;

bool fetched(const window_slot &s)
{
    return s.fetch.done && s.fetch.error == 0;
}

// Its turn may come: the fetch failed, or the parse has finished.
bool ready(const window_slot &s)
{
    return s.fetch.done && (s.fetch.error != 0 || s.parse.finished);
}

// Reads the list ahead while the window has room and bytes to spare.
void fill(read_ahead &w, feed_list *list)
{
    while (w.more && w.count < fetch_window &&
           (w.count == 0 || w.behind.charged < w.behind.limit)) {
        window_slot &next = w.at(w.count);
        if (!list_next(list, next.fetch.line)) {
            w.more = false;
            break;
        }
        cut_line_end(next.fetch.line);
        feed_fetch_start(&next.fetch, w.count == 0 ? nullptr : &w.behind);
        w.count++;
    }
}

bool running(const parse_job &p)
{
    return p.started && !p.finished;
}

void free_document_if_sent(window_slot &s)
{
    if (!parse_holds_document(&s.parse))
        feed_fetch_free_document(&s.fetch);
}

// Every fetched document gets its parse, in list order, while cores are
// free; behind the first, only while its answer's limit fits the budget.
// Once its child has all of it, the document goes.
void start_parses(read_ahead &w)
{
    for (int i = 0; i < w.count && w.children < w.children_max; i++) {
        window_slot &s = w.at(i);
        if (!fetched(s) || s.parse.started)
            continue;
        std::size_t answer = answer_limit(s.fetch.size);
        if (i > 0) {
            if (!budget_charge(&w.behind, answer))
                continue;
            s.answer_charged = answer;
        }
        parse_start(&s.parse, s.fetch.body, s.fetch.size);
        free_document_if_sent(s);
        if (running(s.parse))
            w.children++;
    }
}

// Takes in what the children have sent; the documents whose parses are
// done go.
void collect_parses(read_ahead &w)
{
    double now = monotonic_seconds();
    for (int i = 0; i < w.count; i++) {
        window_slot &s = w.at(i);
        if (!running(s.parse))
            continue;
        bool finished = parse_collect(&s.parse, now);
        free_document_if_sent(s);
        if (finished)
            w.children--;
    }
}

// Moves fetches and parses on, without waiting.
void move_on(read_ahead &w)
{
    transfers_run(0, nullptr, 0);
    collect_parses(w);
    start_parses(w);
}

// Waits until a fetch or a parse has something to do, or a child's time
// is up; a second at most.
void wait_for_any(read_ahead &w)
{
    curl_waitfd pipes[2 * fetch_window];
    unsigned n = 0;
    double wait = poll_ms / 1000.0;
    double now = monotonic_seconds();
    for (int i = 0; i < w.count; i++) {
        const parse_job &p = w.at(i).parse;
        if (!running(p))
            continue;
        pipes[n++] = curl_waitfd{p.fd, CURL_WAIT_POLLIN, 0};
        if (parse_holds_document(&p))
            pipes[n++] = curl_waitfd{p.doc_fd, CURL_WAIT_POLLOUT, 0};
        if (p.deadline - now < wait)
            wait = p.deadline - now;
    }
    transfers_run(wait > 0 ? static_cast<int>(wait * 1000) + 1 : 0, pipes, n);
    collect_parses(w);
    start_parses(w);
}

// Moves fetches and parses on; when that leaves the first feed not ready,
// waits for something to happen.
void advance(read_ahead &w)
{
    move_on(w);
    if (!ready(w.at(0)))
        wait_for_any(w);
}

// The parse server, started with the run (or here, when it was not),
// lives as long as phase one.
struct server_owner {
    server_owner() { parse_server_start(); }
    ~server_owner() { parse_server_stop(); }
};

void release(read_ahead &w, window_slot &s)
{
    feed_fetch_release(&s.fetch);
    parse_release(&s.parse);
    budget_release(&w.behind, s.answer_charged);
    s.answer_charged = 0;
}

// The next slot has become the first: what it holds is the first's own.
void lead(read_ahead &w, window_slot &s)
{
    feed_fetch_lead(&s.fetch);
    budget_release(&w.behind, s.answer_charged);
    s.answer_charged = 0;
}

} // namespace

std::size_t first_feed_bytes()
{
    return limits.feed_body_max + 1 + answer_limit(limits.feed_body_max);
}

void scan_list(feed_list *list, episode_list *queue, std::int32_t max_days)
{
    server_owner server;
    read_ahead w;
    std::size_t first = first_feed_bytes();
    w.behind.limit = phase_one_bytes > first ? phase_one_bytes - first : 0;
    for (;;) {
        fill(w, list);
        if (w.count == 0)
            break;
        advance(w);
        while (w.count > 0 && ready(w.at(0))) {
            window_slot &head = w.at(0);
            if (head.fetch.error == 0)
                parse_say_why_unparsed();
            feed_outcome outcome{head.fetch.error, head.parse.result,
                                 head.parse.result == 0 ? &head.parse.feed : nullptr};
            scan_feed(head.fetch.line, outcome, head.fetch.started, queue, max_days);
            release(w, head);
            w.first = (w.first + 1) % fetch_window;
            if (--w.count > 0)
                lead(w, w.at(0));
            // The cores that parsed while this feed was scanned take the
            // next documents at once.
            fill(w, list);
            move_on(w);
        }
    }
    window_behind_peak = w.behind.peak;
    window_behind_left = w.behind.charged;
}
