/*
 * Tests the format of parse children's answers and the children that write them. Answers built by
 * hand from `header`, `text`, `absent`, `length` and `trailer` check that `answer_decode` accepts
 * the well-formed ones and refuses the rest, with their bytes on the heap. Each child test starts
 * a parse server through `server`, after `body_for_test` has chosen the body that children run by
 * its name in `test_bodies` and saved the limits it may change. Children are compared with libmrss
 * run in this process, and probed for what their jail allows. A scan over feeds whose children
 * crash, loop or write bad answers shows that each costs only its own feed.
 */
#include "parse.h"

#include "clock.h"
#include "document.h"
#include "feed_text.h"
#include "parse_server.h"
#include "sanitizers.h"
#include "test_bodies.h"
#include "warning.h"
#include "window.h"

#include <gtest/gtest.h>

#include <mrss.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string_view>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Answers written by hand, as a hijacked child could write them.

std::string header(int result = 0, int version = MRSS_VERSION_2_0, std::uint16_t error = 0)
{
    // Eight bytes: the magic, one byte each for result and version, then the error number as two
    // bytes in host order.
    std::string h = "wla2";
    h += static_cast<char>(result);
    h += static_cast<char>(version);
    h.append(reinterpret_cast<const char *>(&error), sizeof error);
    return h;
}

std::string text(const std::string &t, char mark = 1)
{
    // A present text is a mark byte, the characters, then a NUL. Mark 2 on a guid decodes as a
    // permalink, e.g. `text("ab")` is four bytes.
    return std::string(1, mark) + t + std::string(1, '\0');
}

// A lone NUL in place of a mark is an absent field and decodes as nullptr, unlike `text("")`,
// which decodes as "".
const std::string absent(1, '\0');
const std::string categories_end(1, '\3');

// The answer's end: its mark and the number of items.
std::string trailer(std::uint32_t items)
{
    // Five bytes: mark 4, then the count in host order, which must equal the number of items
    // before it.
    return std::string(1, '\4') + std::string(reinterpret_cast<const char *>(&items), sizeof items);
}

std::string length(std::int32_t n)
{
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

// One item: title, date, guid, URL, length, categories.
std::string answer_item(const std::string &title, const std::string &categories = "")
{
    // The date is absent and the guid carries mark 2, so `guid_is_permalink` comes out true.
    return title + absent + text("urn:x", 2) + text("http://h/e.mp3") + length(7) + categories +
           categories_end;
}

bool decodes(const std::string &answer, int *result = nullptr, feed_answer *feed = nullptr)
{
    // Exactly its bytes on the heap, as the parent holds an answer, so that
    // a sanitizer sees any read past them.
    std::vector<char> bytes(answer.begin(), answer.end());
    // Starting from -1 and a zeroed feed lets a caller tell the values that `answer_decode` left.
    int r = -1;
    feed_answer f{};
    bool ok = answer_decode(bytes.data(), bytes.size(), &r, &f);
    if (result != nullptr)
        *result = r;
    if (feed != nullptr)
        *feed = f;
    return ok;
}

TEST(answer, well_formed_answers_decode_with_absent_apart_from_empty)
{
    std::string answer = header(0, MRSS_VERSION_2_0, EILSEQ) +
                         answer_item(text(""), text("news") + absent + text("")) +
                         answer_item(absent) + trailer(2);
    feed_answer feed;
    int result;
    std::vector<char> bytes(answer.begin(), answer.end());
    ASSERT_TRUE(answer_decode(bytes.data(), bytes.size(), &result, &feed));
    EXPECT_EQ(result, MRSS_OK);
    EXPECT_EQ(feed.version, MRSS_VERSION_2_0);
    EXPECT_EQ(feed.error, EILSEQ);

    // A copy of the cursor, which `next_item` advances, leaving `feed.items` at the first item.
    answer_cursor items = feed.items;
    feed_item item;
    ASSERT_TRUE(next_item(&items, &item));
    EXPECT_STREQ(item.title, "");
    EXPECT_EQ(item.pub_date, nullptr);
    EXPECT_STREQ(item.guid, "urn:x");
    EXPECT_TRUE(item.guid_is_permalink);
    EXPECT_STREQ(item.enclosure_url, "http://h/e.mp3");
    EXPECT_EQ(item.enclosure_length, 7);
    std::vector<std::string> categories;
    // `next_category` yields nullptr for an absent category, so the middle one shows as
    // "(absent)".
    for (const char *c; next_category(&item.categories, &c);)
        categories.push_back(c == nullptr ? "(absent)" : c);
    EXPECT_EQ(categories, (std::vector<std::string>{"news", "(absent)", ""}));
    ASSERT_TRUE(next_item(&items, &item));
    EXPECT_EQ(item.title, nullptr);
    EXPECT_FALSE(next_item(&items, &item));

    // A failed result with no items is well formed.
    ASSERT_TRUE(decodes(header(MRSS_ERR_VERSION) + trailer(0), &result));
    EXPECT_EQ(result, MRSS_ERR_VERSION);
    EXPECT_TRUE(decodes(header() + trailer(0))); // a feed without items
}

TEST(answer, malformed_answers_are_refused)
{
    std::string good = answer_item(text("t"));
    std::string end = trailer(1);
    struct {
        const char *what;
        std::string answer;
    } cases[] = {
        {"empty", ""},
        {"short header", header().substr(0, 7)},
        {"no trailer", header()},
        {"other magic", "wla1" + header().substr(4) + trailer(0)},
        {"unknown result", header(MRSS_ERR_DATA + 1) + trailer(0)},
        {"unknown version", header(0, MRSS_VERSION_ATOM_1_0 + 1) + trailer(0)},
        {"error number out of range", header(0, MRSS_VERSION_2_0, 4096) + trailer(0)},
        {"items after a failed parse", header(MRSS_ERR_PARSER) + good + end},
        {"an item count after a failed parse", header(MRSS_ERR_PARSER) + trailer(1)},
        {"text without its NUL", header() + "\1unterminated" + end},
        {"unknown mark", header() + "\7" + good.substr(1) + end},
        {"permalink mark on a title", header() + text("t", 2) + good.substr(3) + end},
        {"enclosure length cut short", header() + good.substr(0, good.size() - 3) + end},
        {"categories without their end", header() + good.substr(0, good.size() - 1) + end},
        {"category with a permalink mark", header() + answer_item(text("t"), text("c", 2)) + end},
        {"a byte after the trailer", header() + good + end + absent},
        {"cut short between two items", header() + good + good},
        {"fewer items than the trailer says", header() + good + trailer(2)},
        {"more items than the trailer says", header() + good + good + end},
        {"a trailer in place of an item's text", header() + trailer(0) + end},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(decodes(c.answer)) << c.what;
    // Without this, a decoder that refused everything would pass every case above.
    EXPECT_TRUE(decodes(header() + good + good + trailer(2)));
}

TEST(answer, more_items_than_any_honest_parse_makes_are_refused)
{
    // The smallest items that the run would queue: a URL each.
    std::string one = absent + absent + absent + text("h/e") + length(0) + categories_end;
    std::string items;
    for (std::uint32_t i = 0; i < answer_items_max; i++)
        items += one;
    EXPECT_TRUE(decodes(header() + items + trailer(answer_items_max)));
    // One item past `answer_items_max` is refused, even with a trailer that counts it.
    EXPECT_FALSE(decodes(header() + items + one + trailer(answer_items_max + 1)));
}

// ---- Children.

// The parse server, for a test: started with the limits and the body that
// the test has set, run by this test binary as its own server.
struct server {
    server() { EXPECT_TRUE(parse_server_start()); }
    ~server() { parse_server_stop(); }
};

// The body that the children run, for a test's span.
struct body_for_test {
    // The body name and the limits are saved before the constructor's body overrides the name, and
    // restored together, because tests also change `parse_limits` while this object lives.
    const char *saved = parse_child_body;
    parse_child_limits saved_limits = parse_limits;
    explicit body_for_test(const char *name) { parse_child_body = name; }
    ~body_for_test()
    {
        parse_child_body = saved;
        parse_limits = saved_limits;
    }
};

// Parses `doc` as a fetched document is parsed: in a child, its bytes and a NUL.
void parse(parse_job *job, const std::string &doc)
{
    parse_start(job, doc.c_str(), doc.size());
    parse_wait(job);
}

struct mrss_owner {
    mrss_t *feed = nullptr;
    ~mrss_owner()
    {
        if (feed != nullptr)
            mrss_free(feed);
    }
};

std::string or_absent(const char *text)
{
    // Brackets tell an empty text, "[]", apart from a missing one.
    return text == nullptr ? "(absent)" : "[" + std::string(text) + "]";
}

// What libmrss gives for `doc` in this process and what the child's answer
// says differ nowhere the scanner looks; returns the differences.
std::string compare_with_libmrss(const std::string &doc)
{
    parse_job job;
    parse(&job, doc);
    std::vector<char> copy(doc.begin(), doc.end());
    // libmrss is given the document ending with a NUL, as the child is.
    copy.push_back('\0');
    mrss_owner here;
    int result = mrss_parse_buffer(copy.data(), doc.size(), &here.feed);
    if (result != job.result)
        return "result " + std::to_string(result) + " / " + std::to_string(job.result);
    // When both sides fail with the same result, there is nothing else to compare.
    if (result != MRSS_OK)
        return "";
    std::string diff;
    if (here.feed->version != job.feed.version)
        diff += "version; ";
    answer_cursor items = job.feed.items;
    feed_item got;
    int index = 0;
    // Walks libmrss's item list and the answer's cursor in step. An answer that runs out first is
    // reported at that index.
    for (const mrss_item_t *want = here.feed->item; want != nullptr; want = want->next, index++) {
        if (!next_item(&items, &got))
            return diff + "items end at " + std::to_string(index);
        std::string at = "item " + std::to_string(index) + ": ";
        auto same = [&](const char *field, const char *a, const char *b) {
            if (or_absent(a) != or_absent(b))
                diff += at + field + " " + or_absent(a) + " / " + or_absent(b) + "; ";
        };
        same("title", want->title, got.title);
        same("pubDate", want->pubDate, got.pub_date);
        same("guid", want->guid, got.guid);
        same("enclosure", want->enclosure_url, got.enclosure_url);
        // The permalink flag is compared only where libmrss has a guid.
        if (want->guid != nullptr && (want->guid_isPermaLink != 0) != got.guid_is_permalink)
            diff += at + "permalink; ";
        if (want->enclosure_length != got.enclosure_length)
            diff += at + "length; ";
        for (const mrss_category_t *c = want->category; c != nullptr; c = c->next) {
            const char *text;
            if (!next_category(&got.categories, &text))
                diff += at + "categories end early; ";
            else
                same("category", c->category, text);
        }
        const char *more;
        // Any category left after libmrss's list ends is a difference.
        if (next_category(&got.categories, &more))
            diff += at + "more categories; ";
    }
    if (next_item(&items, &got))
        diff += "more items; ";
    return diff;
}

std::string read_file(const std::string &path)
{
    std::string data;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0)
            data.append(block, n);
        std::fclose(f);
    }
    return data;
}

// The real-world corpus beside the repository, or "" where it is not.
std::string corpus_root()
{
    const char *root = std::getenv("WAVELOT_CORPUS");
    struct stat st;
    // Empty unless the variable names an existing directory, which is the test's cue to skip.
    return root != nullptr && stat(root, &st) == 0 && S_ISDIR(st.st_mode) ? root : "";
}

// Every feed of the real-world corpus.
std::vector<std::string> corpus_feeds(const std::string &root)
{
    std::vector<std::string> found;
    for (const char *dir : {"partytime", "podcastparser", "rss-parser/input"}) {
        std::string path = std::string(root) + "/" + dir;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    found.push_back(path + "/" + e->d_name);
            closedir(d);
        }
    }
    return found;
}

TEST(parse_child, answers_what_libmrss_parses)
{
    // Covers an empty category between two full ones, an empty title, an empty item, RSS 0.91, and
    // a text that both sides must fail on with the same result.
    std::vector<std::string> docs = {
        rss(item("<title>one</title><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>"
                 "<guid isPermaLink=\"true\">http://h/p</guid>" + enclosure("http://h/1.mp3") +
                 "<category>a</category><category></category><category>b</category>") +
            item("<title></title><guid isPermaLink=\"false\">g</guid>") + item("")),
        rss(item("<title>old</title>"), "0.91"),
        "not XML at all",
    };
    server running;
    for (const std::string &doc : docs)
        EXPECT_EQ(compare_with_libmrss(doc), "") << doc.substr(0, 200);
}

TEST(parse_child, answers_what_libmrss_parses_of_every_real_world_feed)
{
    std::string root = corpus_root();
    if (root.empty())
        GTEST_SKIP() << "the real-world corpus is not beside the repository (WAVELOT_CORPUS)";
    std::vector<std::string> paths = corpus_feeds(root);
    // More than 100 feeds guards against a variable that names the wrong directory.
    ASSERT_GT(paths.size(), 100u);
    server running;
    for (const std::string &path : paths)
        EXPECT_EQ(compare_with_libmrss(read_file(path)), "") << path;
}

TEST(parse_child, answers_as_the_parse_itself_does)
{
    std::string doc = rss(item("<title>x</title>" + enclosure("http://h/x.mp3")));
    server running;
    parse_job child;
    parse(&child, doc);
    answer_sink here;
    // The same limit that a child's answer gets, so the bytes must match exactly.
    here.limit = answer_limit(doc.size());
    ASSERT_TRUE(parse_document(doc.c_str(), doc.size(), &here, false));
    ASSERT_EQ(child.size, here.size);
    EXPECT_EQ(std::memcmp(child.answer, here.data, child.size), 0);
    EXPECT_EQ(child.result, MRSS_OK);
    std::free(here.data);
}

// What a jailed child tries, in place of its parse: the probe named in its
// body's name. Only a child that the probe did not stop answers: a
// well-formed answer without items.
template <int probe>
void probing_body(const char *, std::size_t, int answer_fd)
{
    // `probe` 0 matches no case and goes straight to answering.
    switch (probe) {
    case 1:
        open("/etc/hostname", O_RDONLY);
        break;
    case 2:
        socket(AF_INET, SOCK_STREAM, 0);
        break;
    case 3:
        write(STDERR_FILENO, "x", 1);
        break;
    case 4:
        mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        break;
    case 5:
        fork();
        break;
    case 6:
        getpid();
        break;
    case 7: // a descriptor's memory, its answer's pipe the only one it has
        mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, answer_fd, 0);
        break;
    }
    // Only a child that got this far writes the answer; MRSS_OK then shows that the probe was
    // allowed.
    std::string answer = header() + trailer(0);
    write(answer_fd, answer.data(), answer.size());
}

TEST(parse_child, the_jail_leaves_memory_the_answer_and_exit)
{
    {
        server running;
        // The server runs only for this question and stops at the brace, before each case starts
        // its own.
        if (sanitized || parse_children_lack_filter())
            GTEST_SKIP() << "the system-call filter is not in force in this build or kernel";
    }
    struct {
        const char *what;
        const char *body;
        bool allowed;
    } cases[] = {
        {"open a file", "probe-1", false},
        {"make a socket", "probe-2", false},
        {"write to standard error", "probe-3", false},
        {"map executable memory", "probe-4", false},
        {"start a process", "probe-5", false},
        {"ask its process id", "probe-6", false},
        {"map a descriptor", "probe-7", false},
        {"write its answer", "probe-0", true},
    };
    for (const auto &c : cases) {
        // Set before the server starts, because the server's children run the body named then.
        body_for_test body(c.body);
        server running; // forks children that make this probe
        parse_job job;
        parse(&job, "<rss/>");
        // A child that the filter stops gives no answer, which the parent reports as
        // MRSS_ERR_PARSER.
        EXPECT_EQ(job.result, c.allowed ? MRSS_OK : MRSS_ERR_PARSER) << c.what;
    }
}

// Answers one item whose title names the variables of the child's
// environment.
void environment_body(const char *, std::size_t, int answer_fd)
{
    std::string names;
    for (char **e = environ; *e != nullptr; e++)
        names += std::string(*e, std::strcspn(*e, "=")) + " ";
    std::string answer = header() + text(names) + absent + absent + text("h/e") + length(0) +
                         categories_end + trailer(1);
    write(answer_fd, answer.data(), answer.size());
}

TEST(parse_child, a_child_has_no_environment_but_a_sanitizers_options)
{
    body_for_test body("environment");
    // Set in this process before the server starts, so a child would see it if the environment
    // were passed on.
    setenv("WAVELOT_TEST_SECRET", "not for children", 1);
    server running;
    parse_job job;
    parse(&job, "<rss/>");
    unsetenv("WAVELOT_TEST_SECRET");
    ASSERT_EQ(job.result, MRSS_OK);
    answer_cursor items = job.feed.items;
    feed_item item;
    ASSERT_TRUE(next_item(&items, &item));
    std::string names = item.title;
    // The sanitizer option names may remain, each with its space; after removing them, nothing
    // else may be left.
    for (const char *kept : {"ASAN_OPTIONS ", "LSAN_OPTIONS ", "UBSAN_OPTIONS "})
        if (names.find(kept) != std::string::npos)
            names.erase(names.find(kept), std::strlen(kept));
    EXPECT_EQ(names, "");
}

void looping_body(const char *, std::size_t, int)
{
    // The volatile counter gives the loop a side effect, so the compiler cannot remove it.
    for (volatile unsigned spin = 0;; spin = spin + 1) {
    }
}

TEST(parse_child, a_child_past_its_time_is_killed)
{
    body_for_test body("loop");
    // With 600 CPU seconds, only the 0.3 s wall limit can end the child, well within the 5 s
    // bound.
    parse_limits.cpu_seconds = 600;
    parse_limits.wall_seconds = 0.3;
    server running;
    parse_job job;
    double started = monotonic_seconds();
    parse(&job, "<rss/>");
    EXPECT_LT(monotonic_seconds() - started, 5);
    EXPECT_EQ(job.result, MRSS_ERR_PARSER);
}

TEST(parse_child, a_dropped_job_s_child_is_killed_and_the_server_ends_with_the_run_s_socket)
{
    body_for_test body("loop");
    // With both limits at 600 s, only dropping the job can end the child.
    parse_limits.cpu_seconds = 600;
    parse_limits.wall_seconds = 600;
    server running;
    {
        parse_job job;
        parse_start(&job, "<rss/>", 6);
        // False means the looping child has not yet answered when the job is dropped.
        ASSERT_FALSE(parse_collect(&job, monotonic_seconds()));
    } // dropped: the server is told to kill its child
    double started = monotonic_seconds();
    parse_server_stop(); // waits for the server, which reaps its children
    EXPECT_LT(monotonic_seconds() - started, 5);
    // ECHILD shows that this process has no child left, not even the server.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---- Hostile children cost their feed alone, through phase one.

// Feeds say in their title what their child does instead of answering.
void hostile_body(const char *doc, std::size_t size, int answer_fd)
{
    std::string_view d(doc, size);
    if (d.find("<title>crash</title>") != std::string_view::npos) {
        // Each title picks one misbehaviour; feeds whose title matches none are parsed and
        // answered normally.
        __builtin_trap(); // a crash that no sanitizer reports in the test's output
    } else if (d.find("<title>loop</title>") != std::string_view::npos) {
        looping_body(doc, size, answer_fd);
    } else if (d.find("<title>garbage</title>") != std::string_view::npos) {
        write(answer_fd, "garbage", 7);
    } else if (d.find("<title>too much</title>") != std::string_view::npos) {
        std::string well_formed =
            header() + answer_item(text(std::string(1 << 20, 't'))) + trailer(1);
        write(answer_fd, well_formed.data(), well_formed.size());
    } else if (d.find("<title>cut short</title>") != std::string_view::npos) {
        std::string whole = header() + answer_item(text("t")) + answer_item(text("u")) + trailer(2);
        // Half of a valid answer, so the answer breaks off partway through.
        write(answer_fd, whole.data(), whole.size() / 2); // then dies
    } else if (d.find("<title>cut between items</title>") != std::string_view::npos) {
        std::string first = header() + answer_item(text("t")); // then dies
        write(answer_fd, first.data(), first.size());
    } else {
        parse_and_answer(doc, size, answer_fd);
    }
}

struct hostile_feeds : testing::Test {
    std::string dir;
    body_for_test body{"hostile"};

    void SetUp() override
    {
        char name[] = "/tmp/wavelot-feeds-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        // One CPU second ends the looping child quickly; `body` restores the limits when the
        // fixture goes.
        parse_limits.cpu_seconds = 1;
    }
    void TearDown() override
    {
        std::string rm = "rm -rf '" + dir + "'";
        std::system(rm.c_str());
    }

    std::string feed(const std::string &title)
    {
        // The file is named by a hash of its title, so titles with spaces still make a plain file
        // name.
        std::string path = dir + "/" + std::to_string(std::hash<std::string>{}(title)) + ".xml";
        std::FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(rss(item("<title>" + title + "</title>" + pubdate(1055217600) +
                            enclosure("http://h/" + title + ".mp3")))
                       .c_str(),
                   f);
        std::fclose(f);
        return "file://" + path;
    }
};

TEST_F(hostile_feeds, each_costs_its_feed_and_no_child_outlives_phase_one)
{
    std::vector<std::string> titles = {"a", "crash", "b", "loop", "garbage", "c",
                                       "too much", "cut short", "cut between items", "d"};
    std::string list_path = dir + "/list.cfg";
    std::FILE *list = std::fopen(list_path.c_str(), "w+");
    for (const std::string &title : titles)
        std::fprintf(list, "%s\n", feed(title).c_str());
    std::rewind(list);
    feed_list pieces;
    list_read(&pieces, list);
    std::fclose(list);
    episode_list queue;
    episode_list_init(&queue);
    testing::internal::CaptureStderr();
    scan_list(&pieces, &queue, 0);
    std::string said = testing::internal::GetCapturedStderr();

    std::string parser_error = warning_line("Parser error ", EBADMSG);
    // Exactly one parser warning for each of the six misbehaving feeds.
    EXPECT_EQ(said, parser_error + parser_error + parser_error + parser_error + parser_error +
                        parser_error);
    std::vector<std::string> queued;
    for (const episode *ep = queue.head; ep != nullptr; ep = ep->next)
        queued.push_back(ep->title);
    EXPECT_EQ(queued, (std::vector<std::string>{"a", "b", "c", "d"}));
    episode_list_free(&queue);
    // Every child was reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace

// Looked up by the name in `parse_child_body`, which lets this binary serve as its own parse
// server.
const parse_body_entry test_bodies[] = {
    {"probe-0", probing_body<0>}, {"probe-1", probing_body<1>}, {"probe-2", probing_body<2>},
    {"probe-3", probing_body<3>}, {"probe-4", probing_body<4>}, {"probe-5", probing_body<5>},
    {"probe-6", probing_body<6>}, {"probe-7", probing_body<7>},
    {"environment", environment_body}, {"loop", looping_body},  {"hostile", hostile_body},
};
const std::size_t test_body_count = sizeof test_bodies / sizeof test_bodies[0];
