#include "download.h"
#include "transfer_guard.h"
#include "transfer_options.h"

#include "loopback_server.h"
#include "warning.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Phase two over episodes of the test's own, into a directory of its own,
// one after another as the driver walks the queue; the limits and seams
// as they were afterwards.
struct phase_two : testing::Test {
    std::string dir;
    episode_list queue;
    stall_limits saved_stall = stall_guard_limits;
    std::uint32_t saved_public = address_public_for_tests;
    CURLoption saved_refused = option_refused_for_tests;

    void SetUp() override
    {
        char name[] = "/tmp/wavelot-dl-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        episode_list_init(&queue);
    }
    void TearDown() override
    {
        stall_guard_limits = saved_stall;
        address_public_for_tests = saved_public;
        option_refused_for_tests = saved_refused;
        episode_list_free(&queue);
        for (const std::string &f : files())
            std::remove((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }

    void add(const std::string &url, const std::string &name)
    {
        episode_list_append(&queue, "t", url.c_str(), 0, 0, "", name.c_str());
    }

    // Downloads every queued episode; returns what was said.
    std::string download()
    {
        testing::internal::CaptureStderr();
        for (const episode *ep = queue.head; ep != nullptr; ep = ep->next)
            download_episode(ep, dir.c_str());
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(phase_two, stalled_body_is_aborted_by_the_stall_guard)
{
    stalling_server server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n012");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/stall.mp3";
    add(url, "stall.mp3");
    stall_guard_limits.window_seconds = 1; // the seam: 60 s in the program

    std::string said = download();
    EXPECT_TRUE(are_warnings(said, {"Error 28 downloading file : " + url})) << said;
    EXPECT_EQ(slurp(dir + "/stall.mp3.part"), "012");
    EXPECT_EQ(files(), std::vector<std::string>{"stall.mp3.part"});
}

// A body that keeps coming, a byte at a time, never stalls the transfer
// by libcurl's own measure; the guard's floor stops it, and the next
// episode lands.
TEST_F(phase_two, a_trickling_episode_is_stalled_and_the_next_lands)
{
    scripted_server server;
    server.routes["/trickle.mp3"].body = std::string(400, 't');
    server.routes["/trickle.mp3"].trickle_ms = 100; // 10 bytes/s, for 40 s
    server.routes["/next.mp3"].body = "the next episode";
    server.start();
    add(server.url("/trickle.mp3"), "trickle.mp3");
    add(server.url("/next.mp3"), "next.mp3");
    stall_guard_limits.window_seconds = 2;

    std::string said = download();
    EXPECT_TRUE(are_warnings(said, {"Error 28 downloading file : " + server.url("/trickle.mp3")}))
        << said;
    EXPECT_EQ(files(), (std::vector<std::string>{"next.mp3", "trickle.mp3.part"}));
    EXPECT_EQ(slurp(dir + "/next.mp3"), "the next episode");
}

// An option that libcurl refuses (a test seam stands in for an older or
// differently built libcurl): the transfer does not start, and the
// episode costs itself alone, before any part file is made.
TEST_F(phase_two, a_refused_option_stops_the_episode_before_anything_is_made)
{
    scripted_server server;
    server.routes["/a.mp3"].body = "a";
    server.start();
    add(server.url("/a.mp3"), "a.mp3");
    for (CURLoption refused : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR,
                               CURLOPT_OPENSOCKETFUNCTION}) {
        option_refused_for_tests = refused;
        EXPECT_EQ(download(), warning_line("Error 48 downloading file : " + server.url("/a.mp3"),
                                           ENOTSUP));
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
    EXPECT_EQ(server.requests.size(), 0u);
    option_refused_for_tests = static_cast<CURLoption>(0);
    EXPECT_EQ(download(), "");
    EXPECT_EQ(files(), std::vector<std::string>{"a.mp3"});
}

// An episode on a public host (127.0.0.2, counted public by the seam)
// that redirects to a loopback address is refused; one that starts on
// the local network may go on within it.
TEST_F(phase_two, a_redirect_from_a_public_host_to_a_local_address_is_refused)
{
    scripted_server local;
    local.routes["/private.mp3"].body = "private";
    local.start();
    scripted_server public_host("127.0.0.2");
    public_host.routes["/ep.mp3"].location = local.url("/private.mp3");
    public_host.start();
    address_public_for_tests = htonl(INADDR_LOOPBACK + 1);
    add(public_host.url("/ep.mp3"), "ep.mp3");

    EXPECT_EQ(download(), warning_line("Error 7 downloading file : " + public_host.url("/ep.mp3"),
                                       EACCES));
    EXPECT_EQ(local.requests.size(), 0u);
    EXPECT_EQ(files(), std::vector<std::string>{"ep.mp3.part"});

    address_public_for_tests = 0; // 127.0.0.2 is local again: within the local network
    std::remove((dir + "/ep.mp3.part").c_str());
    EXPECT_EQ(download(), "");
    EXPECT_EQ(slurp(dir + "/ep.mp3"), "private");
}

// A fatal error must never look like success, even with errno at 0.
TEST(download_episode, fatal_error_with_errno_zero_exits_one)
{
    std::string dir = "/tmp/" + std::string(1100, 'd');
    episode_list list;
    episode_list_init(&list);
    episode *ep = episode_list_append(&list, "t", "http://127.0.0.1:1/x.mp3", 0, 0, "", "x.mp3");
    EXPECT_EXIT(
        {
            errno = 0;
            download_episode(ep, dir.c_str());
        },
        testing::ExitedWithCode(1), "Filename is to long: x.mp3\n: Success");
    episode_list_free(&list);
}

} // namespace
