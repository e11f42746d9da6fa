#include "window.h"

#include "diag.h"
#include "feed_text.h"
#include "loopback_server.h"
#include "transfer_guard.h"
#include "transfer_options.h"
#include "warning.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Phase one over a list file of the test's own, with the limits of the
// transfers shortened where a test says so.
struct phase_one : testing::Test {
    episode_list queue;
    std::string list_path;
    transfer_limits saved_limits = limits;
    stall_limits saved_stall = stall_guard_limits;
    std::size_t saved_bytes = phase_one_bytes;

    void SetUp() override
    {
        episode_list_init(&queue);
        char name[] = "/tmp/wavelot-list-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        list_path = name;
    }
    void TearDown() override
    {
        limits = saved_limits;
        stall_guard_limits = saved_stall;
        phase_one_bytes = saved_bytes;
        episode_list_free(&queue);
        std::remove(list_path.c_str());
    }

    // Scans a list of these lines; returns what was said on standard error.
    std::string scan(const std::vector<std::string> &lines)
    {
        std::FILE *list = std::fopen(list_path.c_str(), "w+");
        for (const std::string &line : lines)
            std::fprintf(list, "%s\n", line.c_str());
        std::rewind(list);
        feed_list pieces;
        list_read(&pieces, list);
        std::fclose(list);
        testing::internal::CaptureStderr();
        scan_list(&pieces, &queue, 0);
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (const episode *ep = queue.head; ep != nullptr; ep = ep->next)
            out.push_back(ep->title);
        return out;
    }
};

std::string one_item_feed(const std::string &title)
{
    return rss(item("<title>" + title + "</title>" + pubdate(1055217600) +
                    enclosure("http://h/" + title + ".mp3")));
}

TEST_F(phase_one, a_dead_feed_holds_back_neither_the_order_nor_the_others)
{
    scripted_server server;
    server.routes["/dead.xml"].silent = true;
    server.routes["/a.xml"].body = one_item_feed("a");
    server.routes["/b.xml"].body = one_item_feed("b");
    server.start();
    stall_guard_limits.window_seconds = 1; // the seam: 60 s in the program

    std::string said = scan({server.url("/dead.xml"), server.url("/a.xml"),
                             "file:///nonexistent/feed.xml", server.url("/b.xml")});
    EXPECT_EQ(said, warning_line("Download error ", ETIMEDOUT) +
                        warning_line("Download error ", ENOENT));
    EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(phase_one, a_document_over_its_limit_fails_the_fetch)
{
    scripted_server server;
    server.routes["/big.xml"].body = rss(std::string(300 * 1024, ' ') + item("<title>x</title>"));
    server.routes["/a.xml"].body = one_item_feed("a");
    server.start();
    limits.feed_body_max = 256 * 1024;

    std::string said = scan({server.url("/big.xml"), server.url("/a.xml")});
    EXPECT_EQ(said, warning_line("Download error ", EFBIG));
    EXPECT_EQ(titles(), std::vector<std::string>{"a"});
}

// While the first feed is late, the fetches behind it are given up once
// their documents would pass the budget, and fetched again when their
// turn comes; parses behind it start only while their answers fit.
TEST_F(phase_one, documents_and_answers_behind_the_first_stay_within_the_budget)
{
    scripted_server server;
    std::vector<std::string> lines, expected;
    for (int f = 0; f < 8; f++) {
        std::string items, path = "/f" + std::to_string(f) + ".xml";
        for (int i = 0; i < 100; i++) {
            std::string title = std::to_string(f) + "-" + std::to_string(i);
            items += item("<title>" + title + "</title>" + pubdate(1055217600) +
                          enclosure("http://h/" + title + ".mp3") + "<description>" +
                          std::string(2000, 'x') + "</description>");
            expected.push_back(title);
        }
        server.routes[path].body = rss(items);
        server.routes[path].delay_ms = f == 0 ? 500 : 0;
        lines.push_back(server.url(path));
    }
    server.start();
    const std::size_t behind = 512 * 1024;
    phase_one_bytes = first_feed_bytes() + behind;

    std::string said = scan(lines);
    EXPECT_EQ(said, "");
    EXPECT_EQ(titles(), expected);
    EXPECT_GT(window_behind_peak, 0u);
    EXPECT_LE(window_behind_peak, behind);
    EXPECT_EQ(window_behind_left, 0u);
    EXPECT_GT(server.requests.size(), lines.size()); // some were fetched again
}

// A feed whose options libcurl refuses (the seam stands in for an older
// or differently built libcurl) is not fetched, and costs itself alone.
TEST_F(phase_one, a_refused_option_costs_its_feed_and_nothing_is_fetched)
{
    scripted_server server;
    server.routes["/a.xml"].body = one_item_feed("a");
    server.start();
    CURLoption saved = option_refused_for_tests;
    option_refused_for_tests = CURLOPT_REDIR_PROTOCOLS_STR;
    std::string said = scan({server.url("/a.xml")});
    option_refused_for_tests = saved;
    EXPECT_EQ(said, warning_line("Download error ", ENOTSUP));
    EXPECT_EQ(titles(), std::vector<std::string>{});
    EXPECT_EQ(server.requests.size(), 0u);
}

// A feed on a public host (127.0.0.2, counted public by the seam) that
// redirects to a loopback address costs its feed; redirects within the
// local network go on.
TEST_F(phase_one, a_redirect_from_a_public_host_to_a_local_address_is_refused)
{
    scripted_server local;
    local.routes["/private.xml"].body = one_item_feed("private");
    local.start();
    scripted_server public_host("127.0.0.2");
    public_host.routes["/feed.xml"].location = local.url("/private.xml");
    public_host.start();
    std::uint32_t saved = address_public_for_tests;
    address_public_for_tests = htonl(INADDR_LOOPBACK + 1);
    std::string said = scan({public_host.url("/feed.xml"), local.url("/private.xml")});
    address_public_for_tests = saved;
    EXPECT_EQ(said, warning_line("Download error ", EACCES));
    EXPECT_EQ(titles(), std::vector<std::string>{"private"});
    EXPECT_EQ(local.requests, std::vector<std::string>{"/private.xml"}); // the list's own

    episode_list_free(&queue);
    EXPECT_EQ(scan({public_host.url("/feed.xml")}), "");
    EXPECT_EQ(titles(), std::vector<std::string>{"private"});
}

} // namespace
