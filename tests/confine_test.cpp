/*
 * Tests the run's file confinement at each Landlock ABI from the first up to the running kernel's.
 * Each ABI is probed in a forked child that sets landlock_abi_max, confines itself to a fresh
 * target directory, then tries a fixed series of operations. The child writes one word per outcome
 * down a pipe, and the parent reads that text and compares it with what the ABI should allow. The
 * same test checks the names landlock_missing gives for the rights each ABI lacks.
 */
#include "confine.h"
#include "landlock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string outcome(int result)
{
    // strerrorname_np gives errno's symbolic name, such as EACCES, so expectations do not depend
    // on the locale's messages; errno is read before any other call can change it.
    return result < 0 ? strerrorname_np(errno) : "ok";
}

std::string close_after(int fd)
{
    // The outcome is taken before close, which could otherwise overwrite errno.
    std::string said = outcome(fd);
    if (fd >= 0)
        close(fd);
    return said;
}

std::string bind_tcp()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value initialization leaves the port at 0, so an allowed bind takes any free port; only the
    // permission to bind is probed.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string said = outcome(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at));
    close(fd);
    return said;
}

// The run's file rights at each Landlock ABI from the first up to this
// kernel's, each in a child of its own (the seam asks for that ABI's
// rights only), and what each lets through: so that the path an older
// kernel takes is taken here too.
struct landlock_abis : testing::Test {
    std::string dir, target, outside;

    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array.
        char name[] = "/tmp/wavelot-landlock-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        target = dir + "/target";
        outside = dir + "/outside";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // kept lies inside the target, for the read probe; outside lies beside the target in the
        // same temporary directory, where confinement must deny access.
        for (const std::string &file : {target + "/kept", outside})
            close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    void TearDown() override
    {
        std::string rm = "rm -rf '" + dir + "'";
        std::system(rm.c_str());
    }

    // What a process confined at `abi` may do, one word each.
    std::string probe(int abi)
    {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        pid_t child = fork();
        // Confinement cannot be undone, so each ABI gets its own child: the parent stays
        // unconfined and every probe starts from a clean process.
        if (child == 0) {
            close(ends[0]);
            landlock_abi_max = abi;
            feed_list list;
            int in_use = 0;
            // in_use receives the ABI that confine_files actually used, and the first word names
            // it; a run whose confinement is not in force says so instead.
            std::string said = confine_files(target.c_str(), &list, &in_use) ==
                                       landlock_outcome::in_force
                                   ? "abi " + std::to_string(in_use)
                                   : "not in force";
            said += " read-target " + close_after(open((target + "/kept").c_str(), O_RDONLY));
            said += " read-public " + close_after(open("/etc/hosts", O_RDONLY));
            said += " read-outside " + close_after(open(outside.c_str(), O_RDONLY));
            said += " make-target " +
                    close_after(open((target + "/new").c_str(), O_WRONLY | O_CREAT, 0644));
            // A fifo is expected to be refused at every ABI, even though a regular file may be
            // made in the target.
            said += " fifo-target " + outcome(mkfifo((target + "/fifo").c_str(), 0600));
            said += " write-outside " + close_after(open(outside.c_str(), O_WRONLY));
            // Truncation is expected to pass below ABI 3: an ABI that does not know a right cannot
            // restrict it.
            said += " truncate-outside " + outcome(truncate(outside.c_str(), 0));
            said += " bind " + bind_tcp();
            // Signal 0 only checks permission; from ABI 6 onward it is expected to fail with
            // EPERM.
            said += " signal-parent " + outcome(kill(getppid(), 0));
            (void)!write(ends[1], said.data(), said.size());
            // _exit skips the atexit handlers and the stdio flushing that the child inherited from
            // the test process.
            _exit(0);
        }
        close(ends[1]);
        std::string said;
        char block[512];
        // Reads until end of file, which comes once the child exits; the parent's own write end is
        // already closed, so the read cannot wait forever.
        for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;)
            said.append(block, static_cast<std::size_t>(n));
        close(ends[0]);
        // The child is reaped before the next ABI is probed.
        waitpid(child, nullptr, 0);
        return said;
    }
};

TEST_F(landlock_abis, each_abi_from_the_first_keeps_what_it_knows_of)
{
    int kernel = landlock_abi();
    if (kernel == 0)
        GTEST_SKIP() << "this kernel has no Landlock";
    for (int abi = 1; abi <= kernel; abi++) {
        // For ABI 3, for example: truncate-outside EACCES, bind ok, signal-parent ok.
        std::string expected = "abi " + std::to_string(abi) +
                               " read-target ok read-public ok read-outside EACCES"
                               " make-target ok fifo-target EACCES write-outside EACCES" +
                               " truncate-outside " + (abi >= 3 ? "EACCES" : "ok") +
                               " bind " + (abi >= 4 ? "EACCES" : "ok") + " signal-parent " +
                               (abi >= 6 ? "EPERM" : "ok");
        EXPECT_EQ(probe(abi), expected);
        const char *names[8];
        // Up to 8 names of rights that the given ABI lacks; n is how many were filled.
        int n = landlock_missing(abi, names, 8);
        std::string missing;
        for (int i = 0; i < n; i++)
            missing += std::string(i > 0 ? ", " : "") + names[i];
        // ABIs 4 and 5 lack only scopes, and ABI 6 or later lacks nothing.
        EXPECT_EQ(missing, abi == 1   ? "Landlock refer right, Landlock truncate right, "
                                        "Landlock network right, Landlock scopes"
                           : abi == 2 ? "Landlock truncate right, Landlock network right, "
                                        "Landlock scopes"
                           : abi == 3 ? "Landlock network right, Landlock scopes"
                           : abi < 6  ? "Landlock scopes"
                                      : "")
            << "ABI " << abi;
    }
}

} // namespace
