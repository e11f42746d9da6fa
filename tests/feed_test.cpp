/*
 * Tests scan_feed, which turns a feed's outcome and the list line that named it into queued
 * episodes and warnings on standard error. Each test builds a feed document with the rss, item and
 * enclosure helpers. The document is parsed through the parse server in a child, the same way a
 * fetched document is, and scan_feed runs on the outcome while standard error is captured. The
 * cases cover item fields, file names, tag limits, the choice of download URL, age filtering,
 * other feed formats, line endings, failed fetches and parses, and deep nesting.
 */
#include "feed.h"

#include "parse.h"

#include "feed_text.h"
#include "warning.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The scanner gets a fetched document and the list piece that named it.
struct scan_test : testing::Test {
    episode_list list;

    void SetUp() override
    {
        episode_list_init(&list);
        // Every scan parses through the server, so the test stops here when the server does not
        // start.
        ASSERT_TRUE(parse_server_start());
    }
    void TearDown() override
    {
        // Stopped before the queue is freed, the reverse of the order in SetUp.
        parse_server_stop();
        episode_list_free(&list);
    }

    std::string url() const { return "http://h/feed.xml"; }

    // Scans `xml` with the list line `url() + line_end`; returns what was
    // said on standard error.
    std::string scan(const std::string &xml, std::int32_t max_days = 0,
                     const std::string &line_end = "\n")
    {
        char line[1024];
        // scan_feed gets a writable copy of the line because it cuts the line in place.
        std::snprintf(line, sizeof line, "%s%s", url().c_str(), line_end.c_str());
        // Parsed as a fetched document is: in a child, its bytes followed
        // by a NUL.
        parse_job job;
        parse_start(&job, xml.c_str(), xml.size());
        // parse_wait blocks until the child has finished, so the outcome below is final.
        parse_wait(&job);
        // The parsed feed is passed only when the parse succeeded, the same way scan_list passes
        // it.
        feed_outcome outcome{0, job.result, job.result == 0 ? &job.feed : nullptr};
        testing::internal::CaptureStderr();
        // The fetch's start time is the current time, which is what the age filter measures
        // against.
        EXPECT_EQ(scan_feed(line, outcome, std::time(nullptr), &list, max_days), 1);
        return testing::internal::GetCapturedStderr();
    }

    std::vector<const episode *> queued() const
    {
        std::vector<const episode *> out;
        for (const episode *ep = list.head; ep != nullptr; ep = ep->next)
            out.push_back(ep);
        return out;
    }

    std::vector<std::string> queued_titles() const
    {
        std::vector<std::string> out;
        for (const episode *ep : queued())
            out.push_back(ep->title);
        return out;
    }
};

// Its queued date is expected as the Unix time 1055217600.
const char *const some_date = "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>";

TEST_F(scan_test, queues_item_fields)
{
    std::string said = scan(rss(item("<title>One</title>" + std::string(some_date) +
                                     enclosure("http://h/a/one.mp3") +
                                     "<category>news</category><category>tech</category>") +
                                item(some_date + enclosure("http://h/two.mp3"))));
    EXPECT_EQ(said, "");
    auto eps = queued();
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_STREQ(eps[0]->title, "One");
    EXPECT_STREQ(eps[0]->url, "http://h/a/one.mp3");
    EXPECT_STREQ(eps[0]->filename, "one.mp3");
    // Every category's text is followed by a ';', in document order.
    EXPECT_STREQ(eps[0]->tags, "news;tech;");
    EXPECT_EQ(eps[0]->date, 1055217600);
    EXPECT_EQ(eps[0]->length, 5);
    // An item without a title is queued with an empty title.
    EXPECT_STREQ(eps[1]->title, ""); // no title
    EXPECT_STREQ(eps[1]->tags, "");
}

TEST_F(scan_test, file_names_cut_from_the_url)
{
    // The name is what follows the last '/', with a '?' and everything after it dropped; a '#'
    // fragment and percent escapes stay. For example, ep12.mp3?src=feed gives ep12.mp3. Without
    // any '/', the name starts at the second character.
    struct {
        const char *url, *name;
    } cases[] = {
        {"http://h/a/ep12.mp3?src=feed", "ep12.mp3"},
        {"http://h/a/ep12.mp3?next=/b/c.mp3", "c.mp3"}, // last '/' before the query cut
        {"http://h/a/ep12.mp3#t=10", "ep12.mp3#t=10"},
        {"http://h/a/%20x.mp3", "%20x.mp3"},
        {"http://h/a/dir/", ""},
        {"/x.mp3", "x.mp3"}, // the first character never counts as a '/'
        {"abc", "bc"},
        {"h", ""},
    };
    std::string items;
    for (const auto &c : cases)
        items += item(some_date + enclosure(c.url));
    scan(rss(items));
    auto eps = queued();
    // Items are queued even when their file name comes out empty.
    ASSERT_EQ(eps.size(), std::size(cases));
    for (std::size_t i = 0; i < eps.size(); i++) {
        EXPECT_STREQ(eps[i]->url, cases[i].url);
        EXPECT_STREQ(eps[i]->filename, cases[i].name) << cases[i].url;
    }
}

TEST_F(scan_test, tags_text_limits)
{
    std::string c300(300, 'a'), c200(200, 'b'), c100(100, 'c');
    auto cats = [](std::vector<std::string> texts) {
        std::string out;
        for (const auto &t : texts)
            out += t == "<empty/>" ? "<category/>" : "<category>" + t + "</category>";
        return out;
    };
    struct {
        std::string categories, tags;
    } cases[] = {
        {cats({c300}), std::string(254, 'a') + ";"},
        {cats({c200, c100, "more"}), c200 + ";" + std::string(53, 'c') + ";"},
        {cats({"a", "<empty/>", "", "b"}), "a;b;"}, // a category without text adds nothing
        {"", ""},
    };
    std::string items;
    for (const auto &c : cases)
        items += item(some_date + enclosure("http://h/e.mp3") + c.categories);
    scan(rss(items));
    auto eps = queued();
    ASSERT_EQ(eps.size(), std::size(cases));
    for (std::size_t i = 0; i < eps.size(); i++)
        EXPECT_EQ(eps[i]->tags, cases[i].tags) << i;
}

TEST_F(scan_test, download_url_prefers_the_enclosure)
{
    const std::string page = "http://h/page.html";
    const std::string media = "http://h/media.mp3";
    // An enclosure is preferred over a permalink guid, and a permalink guid is used only when
    // there is no enclosure. A guid that is not a permalink, an empty enclosure, or neither one is
    // warned about, so only three of the six items are queued.
    std::string said = scan(rss(
        item("<title>enclosure only</title>" + std::string(some_date) + enclosure(media)) +
        item("<title>permalink only</title>" + std::string(some_date) +
             "<guid isPermaLink=\"true\">" + page + "</guid>") +
        item("<title>both</title>" + std::string(some_date) + "<guid isPermaLink=\"true\">" +
             page + "</guid>" + enclosure(media)) +
        item("<title>guid not a permalink</title>" + std::string(some_date) +
             "<guid isPermaLink=\"false\">" + page + "</guid>") +
        item("<title>empty enclosure</title>" + std::string(some_date) + enclosure("")) +
        item(some_date)));
    auto eps = queued();
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0]->url, media);
    EXPECT_EQ(eps[1]->url, page);
    // The file name is cut from the permalink URL just as it is from an enclosure's.
    EXPECT_STREQ(eps[1]->filename, "page.html");
    EXPECT_EQ(eps[2]->url, media);
    EXPECT_TRUE(are_warnings(said, {"The item has no URL : guid not a permalink",
                                    "The item has no URL : empty enclosure",
                                    "The item has no URL : "}))
        << said;
}

TEST_F(scan_test, age_filter_in_whole_days)
{
    // Ages are whole days truncated toward zero: 47h is 1 day, 48h is 2, +10h is 0 and +50h is -2.
    // An item is kept when its age does not exceed max_days, and 0 keeps every item. For example,
    // -1 keeps only +50h, and an undated item is always kept.
    std::time_t now = std::time(nullptr);
    const std::time_t h = 3600;
    std::string feed = rss(item("<title>47h</title>" + pubdate(now - 47 * h) + enclosure("http://h/1")) +
                           item("<title>48h</title>" + pubdate(now - 48 * h) + enclosure("http://h/2")) +
                           item("<title>+10h</title>" + pubdate(now + 10 * h) + enclosure("http://h/3")) +
                           item("<title>+50h</title>" + pubdate(now + 50 * h) + enclosure("http://h/4")) +
                           item("<title>no date</title>" + enclosure("http://h/5")));
    struct {
        std::int32_t max_days;
        std::vector<std::string> titles;
    } cases[] = {
        {0, {"47h", "48h", "+10h", "+50h", "no date"}},
        {1, {"47h", "+10h", "+50h", "no date"}},
        {-1, {"+50h", "no date"}},
        {-3, {"no date"}},
    };
    for (const auto &c : cases) {
        // A dateless item is warned about whatever the limit.
        std::string said = scan(feed, c.max_days);
        EXPECT_TRUE(are_warnings(said, {"Invalide empty date"})) << said;
        EXPECT_EQ(queued_titles(), c.titles) << "-d " << c.max_days;
        // The queue is emptied between cases, so each case's titles are its own.
        episode_list_free(&list);
    }
}

// RSS 0.91 and 0.92, RSS 1.0 and Atom each give one warning per item and queue nothing; a feed
// with no items gives no warning at all.
TEST_F(scan_test, other_versions_warn_once_per_item_and_queue_nothing)
{
    std::string three = item("<title>a</title>" + enclosure("http://h/a")) +
                        item("<title>b</title>" + enclosure("http://h/b")) +
                        item("<title>c</title>" + enclosure("http://h/c"));
    std::string rdf = "<?xml version=\"1.0\"?><rdf:RDF "
                      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                      "xmlns=\"http://purl.org/rss/1.0/\"><channel rdf:about=\"http://h/\">"
                      "<title>t</title><link>http://h/</link><description>d</description>"
                      "</channel><item rdf:about=\"http://h/a\"><title>a</title><link>http://h/a</link></item>"
                      "<item rdf:about=\"http://h/b\"><title>b</title><link>http://h/b</link></item>"
                      "<item rdf:about=\"http://h/c\"><title>c</title><link>http://h/c</link></item>"
                      "</rdf:RDF>\n";
    std::string atom = "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">"
                       "<title>t</title><id>urn:x</id><updated>2003-06-10T04:00:00Z</updated>"
                       "<entry><title>a</title><id>urn:a</id><updated>2003-06-10T04:00:00Z</updated></entry>"
                       "<entry><title>b</title><id>urn:b</id><updated>2003-06-10T04:00:00Z</updated></entry>"
                       "<entry><title>c</title><id>urn:c</id><updated>2003-06-10T04:00:00Z</updated></entry>"
                       "</feed>\n";
    std::string v2 = "The RSS is not in V2 : " + url() + "\n";
    struct {
        const char *what;
        std::string xml;
        int warnings;
    } cases[] = {
        {"0.91", rss(three, "0.91"), 3}, {"0.92", rss(three, "0.92"), 3},
        {"1.0", rdf, 3},                 {"atom", atom, 3},
        {"0.92 without items", rss("", "0.92"), 0},
    };
    for (const auto &c : cases) {
        std::string said = scan(c.xml);
        if (c.warnings == 0)
            EXPECT_EQ(said, "") << c.what;
        else
            EXPECT_TRUE(are_warnings(said, {v2, v2, v2})) << c.what << said;
        EXPECT_EQ(list.head, nullptr) << c.what;
    }
}

TEST_F(scan_test, line_is_cut_at_its_first_cr_or_lf)
{
    std::string feed = rss(item(some_date + enclosure("http://h/e.mp3")));
    // Only the text before the first CR or LF is the URL; what follows, or an empty ending,
    // changes nothing.
    for (const char *end : {"\r\n", "\n", "", "\rtrailing junk\n", "\ntrailing junk"}) {
        EXPECT_EQ(scan(feed, 0, end), "") << end;
        EXPECT_EQ(list.count, 1u) << end;
        episode_list_free(&list);
    }
}

TEST_F(scan_test, feed_that_was_not_fetched_or_does_not_parse)
{
    std::string said = scan("this is not XML at all");
    EXPECT_EQ(said, warning_line("Parser error ", EBADMSG));
    EXPECT_EQ(list.head, nullptr);

    // A failed fetch says why through the error number it left.
    char line[] = "http://h/gone.xml\n";
    testing::internal::CaptureStderr();
    // A failed fetch comes with no feed; its error number is carried into the warning, and the
    // line is cut at its newline in place.
    scan_feed(line, feed_outcome{ETIMEDOUT, 0, nullptr}, std::time(nullptr), &list, 0);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, warning_line("Download error ", ETIMEDOUT));
    EXPECT_STREQ(line, "http://h/gone.xml");
}

// libnxml would recurse through every level and overflow the stack.
TEST_F(scan_test, deeply_nested_documents_are_refused)
{
    std::string item_xml = item(some_date + enclosure("http://h/e.mp3"));
    auto nested = [&](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; i++) {
            // Each level's attribute value holds '<' and '>', which must not be read as markup.
            open += "<x a=\"<>\">";
            close += "</x>";
        }
        return rss(open + close + item_xml);
    };
    // 100000 levels are refused with the same parser error that a document that is not XML gets.
    std::string said = scan(nested(100000));
    EXPECT_EQ(said, warning_line("Parser error ", EBADMSG));
    EXPECT_EQ(list.head, nullptr);

    // A feed of ordinary depth, with markup in CDATA and comments, is read.
    said = scan(nested(200) + "<!-- <a><a><a> --><![CDATA[<b><b><b>]]>");
    EXPECT_EQ(said, "");
    EXPECT_EQ(list.count, 1u);
}

} // namespace
