/*
 * Checks two helpers against tables of cases. One is transfer_error_number, which turns a libcurl
 * outcome and the connection's saved OS error into an errno. The other is address_is_local, which
 * sorts addresses into the local network or the internet. EXPECT keeps going after a miss, and
 * each message names its input.
 */
#include "transfer.h"
#include "transfer_guard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

namespace {

TEST(transfer_error_number, tells_why_a_transfer_failed)
{
    // The same libcurl code may appear twice: COULDNT_CONNECT with ENETUNREACH keeps ENETUNREACH,
    // but with 0 falls back to ECONNREFUSED.
    struct {
        CURLcode code;
        long os_errno;
        int expected;
    } cases[] = {
        // Outcomes that say why by themselves, whatever the connection left.
        {CURLE_OPERATION_TIMEDOUT, EINPROGRESS, ETIMEDOUT},
        {CURLE_FILESIZE_EXCEEDED, 0, EFBIG},
        {CURLE_TOO_MANY_REDIRECTS, 0, ELOOP},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, EPROTONOSUPPORT},
        {CURLE_URL_MALFORMAT, 0, EINVAL},
        {CURLE_COULDNT_RESOLVE_HOST, EAGAIN, ENXIO},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, ENXIO},
        {CURLE_OUT_OF_MEMORY, 0, ENOMEM},
        {CURLE_UNKNOWN_OPTION, 0, ENOTSUP},
        {CURLE_NOT_BUILT_IN, 0, ENOTSUP},
        // The connection's own number, where it has one.
        {CURLE_COULDNT_CONNECT, ENETUNREACH, ENETUNREACH},
        {CURLE_RECV_ERROR, EPIPE, EPIPE},
        // Else one that fits the outcome.
        {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED},
        {CURLE_GOT_NOTHING, 0, ENODATA},
        {CURLE_RECV_ERROR, 0, ECONNRESET},
        {CURLE_SEND_ERROR, 0, ECONNRESET},
        {CURLE_PEER_FAILED_VERIFICATION, 0, EKEYREJECTED},
        {CURLE_SSL_CONNECT_ERROR, 0, EPROTO},
        {CURLE_SSL_CACERT_BADFILE, 0, EPROTO},
        {CURLE_WEIRD_SERVER_REPLY, 0, EPROTO},
        {CURLE_HTTP2_STREAM, 0, EPROTO},
        {CURLE_BAD_CONTENT_ENCODING, 0, EBADMSG},
        {CURLE_FILE_COULDNT_READ_FILE, 0, ENOENT},
        {CURLE_PARTIAL_FILE, 0, EIO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(transfer_error_number(c.code, c.os_errno), c.expected)
            << curl_easy_strerror(c.code) << ", os errno " << c.os_errno;
}

// Parses the text as IPv4 first, then IPv6, into zeroed storage; text that is neither leaves the
// family at zero and is still passed to address_is_local.
bool local(const char *text)
{
    sockaddr_storage a{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in *>(&a)->sin_addr) == 1)
        a.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr) == 1)
        a.ss_family = AF_INET6;
    return address_is_local(reinterpret_cast<sockaddr *>(&a));
}

TEST(address_is_local, tells_the_local_network_from_the_internet)
{
    // Besides plain private, loopback, link-local and multicast ranges, some entries embed a local
    // IPv4 address inside an IPv6 form (mapped, 64:ff9b::, 2002::).
    const char *locals[] = {
        "127.0.0.1", "127.255.0.9", "0.0.0.0", "10.1.2.3", "172.16.0.1", "172.31.255.254",
        "192.168.1.1", "169.254.169.254", "100.64.0.1", "224.0.0.251", "255.255.255.255",
        "::1", "::", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1",
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a9fe:a9fe", "2002:7f00:1::",
    };
    const char *publics[] = {
        "1.1.1.1", "93.184.216.34", "172.15.255.255", "172.32.0.0", "100.63.255.255",
        "100.128.0.0", "192.169.0.1", "2606:4700::1111", "2a00:1450::1", "::ffff:8.8.8.8",
        "2002:0808:0808::",
    };
    for (const char *a : locals)
        EXPECT_TRUE(local(a)) << a;
    for (const char *a : publics)
        EXPECT_FALSE(local(a)) << a;
}

} // namespace
