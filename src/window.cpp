#include "window.h"

#include "clock.h"
#include "diag.h"
#include "feed.h"
#include "parse.h"
#include "transfer.h"

#include <curl/curl.h>

namespace {

// One feed of the window: its fetch, then its document's parse.
struct window_slot {
    feed_fetch fetch;
    parse_job parse;
};

// A ring of slots in list order, from `first`.
struct read_ahead {
    window_slot slots[fetch_window];
    int first = 0;
    int count = 0;
    bool more = true; // the list has not ended
    int children = 0; // parses running in children
    int children_max = parse_children_max() < fetch_window ? parse_children_max() : fetch_window;
    bool said_in_process = false; // that no child parses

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

// Answer bytes held behind the first feed; its documents are counted by
// the fetches.
std::size_t answers_behind(read_ahead &w)
{
    std::size_t bytes = 0;
    for (int i = 1; i < w.count; i++)
        bytes += w.at(i).parse.size;
    return bytes;
}

// Reads the list ahead while the window has room and bytes to spare.
void fill(read_ahead &w, std::FILE *list)
{
    while (w.more && w.count < fetch_window &&
           feed_bytes_behind() + answers_behind(w) < feed_limits.window_bytes) {
        window_slot &next = w.at(w.count);
        if (std::fgets(next.fetch.line, sizeof next.fetch.line, list) == nullptr) {
            w.more = false;
            break;
        }
        cut_line_end(next.fetch.line);
        feed_fetch_start(&next.fetch, w.count == 0);
        w.count++;
    }
}

bool running(const parse_job &p)
{
    return p.started && !p.finished;
}

// Every fetched document gets its parse, in list order, while cores are
// free; once its child has it, the document goes.
void start_parses(read_ahead &w)
{
    for (int i = 0; i < w.count && w.children < w.children_max; i++) {
        window_slot &s = w.at(i);
        if (!fetched(s) || s.parse.started)
            continue;
        if (parse_in_process_only() && !w.said_in_process) {
            w.said_in_process = true;
            debug("confinement : missing parse children, feeds parsed in the process\n");
        }
        parse_start(&s.parse, s.fetch.body, s.fetch.size);
        if (!parse_holds_document(&s.parse))
            feed_fetch_drop_document(&s.fetch);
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
        if (!parse_holds_document(&s.parse))
            feed_fetch_drop_document(&s.fetch);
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

void release(window_slot &s)
{
    feed_fetch_release(&s.fetch);
    parse_release(&s.parse);
}

} // namespace

void scan_list(std::FILE *list, episode_list *queue, std::int32_t max_days)
{
    server_owner server;
    read_ahead w;
    for (;;) {
        fill(w, list);
        if (w.count == 0)
            return;
        advance(w);
        while (w.count > 0 && ready(w.at(0))) {
            window_slot &head = w.at(0);
            feed_outcome outcome{head.fetch.error, head.parse.result,
                                 head.parse.result == 0 ? &head.parse.feed : nullptr};
            scan_feed(head.fetch.line, outcome, head.fetch.started, queue, max_days);
            release(head);
            w.first = (w.first + 1) % fetch_window;
            if (--w.count > 0)
                feed_fetch_lead(&w.at(0).fetch);
            // The cores that parsed while this feed was scanned take the
            // next documents at once.
            fill(w, list);
            move_on(w);
        }
    }
}
