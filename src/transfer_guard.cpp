#include "transfer_guard.h"

#include "clock.h"
#include "transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

stall_limits stall_guard_limits = {
    1024, // bytes a second, shared by the run's transfers
    60,   // over this many seconds
};

std::uint32_t address_public_for_tests = 0;

namespace {

// A pause longer than this between two calls means libcurl was not
// moving the transfer on (it waited for a free connection): the window
// starts again, so that the wait is not counted against the server.
constexpr double unserved_seconds = 5;

bool local_ipv4(std::uint32_t host_order)
{
    struct network {
        std::uint32_t prefix;
        int bits;
    };
    static const network local[] = {
        {0x00000000, 8},  // "this network", unspecified
        {0x0A000000, 8},  // private
        {0x64400000, 10}, // shared address space (carrier-grade NAT)
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // link-local
        {0xAC100000, 12}, // private
        {0xC0A80000, 16}, // private
        {0xE0000000, 4},  // multicast
        {0xF0000000, 4},  // reserved, broadcast
    };
    if (address_public_for_tests != 0 && htonl(host_order) == address_public_for_tests)
        return false;
    for (const network &n : local)
        if ((host_order >> (32 - n.bits)) == (n.prefix >> (32 - n.bits)))
            return true;
    return false;
}

std::uint32_t ipv4_at(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool local_ipv6(const in6_addr &a)
{
    const unsigned char *b = a.s6_addr;
    static const unsigned char zeros[16] = {};
    // ::ffff:a.b.c.d, ::a.b.c.d (and :: and ::1), 64:ff9b::a.b.c.d (NAT64):
    // the IPv4 address inside decides.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zeros, 12) == 0 ||
        std::memcmp(b, nat64, 12) == 0)
        return local_ipv4(ipv4_at(b + 12));
    if (b[0] == 0x20 && b[1] == 0x02) // 6to4: 2002:a.b.c.d::
        return local_ipv4(ipv4_at(b + 2));
    return (b[0] & 0xFE) == 0xFC ||                  // unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || // link-local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) || // site-local, deprecated
           b[0] == 0xFF;                              // multicast
}

// Whether a connection to `local` may be made now: only the first request
// of a transfer (its own URL) sets where it started; after a redirect from
// a public start, a local address is refused.
bool address_allowed(transfer *t, bool local)
{
    long redirects = 0;
    curl_easy_getinfo(t->handle, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == 0) {
        t->guard.origin_local = t->guard.origin_local || local;
        return true;
    }
    if (local && !t->guard.origin_local) {
        t->guard.refused = true;
        return false;
    }
    return true;
}

} // namespace

bool address_is_local(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return local_ipv4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6)
        return local_ipv6(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    return true; // not an internet address at all
}

int guard_progress(void *data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto *t = static_cast<transfer *>(data);
    transfer_guard &g = t->guard;
    double now = monotonic_seconds();
    curl_off_t moved = dlnow + ulnow;
    // Until its request is sent, a transfer waits for a connection, which
    // the connect timeout bounds: the server is not asked yet.
    curl_off_t asked = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &asked);
    if (asked == 0) {
        g.window_start = 0;
    } else if (g.window_start == 0 || now - g.last_seen > unserved_seconds) {
        g.window_start = now;
        g.window_bytes = moved;
    } else if (now - g.window_start >= stall_guard_limits.window_seconds) {
        int sharing = transfers_running();
        double floor = static_cast<double>(stall_guard_limits.floor_bytes_per_second) *
                       stall_guard_limits.window_seconds / (sharing > 1 ? sharing : 1);
        if (static_cast<double>(moved - g.window_bytes) < floor) {
            g.stalled = true;
            return 1;
        }
        g.window_start = now;
        g.window_bytes = moved;
    }
    g.last_seen = now;
    return g.progress != nullptr ? g.progress(g.progress_data, dltotal, dlnow) : 0;
}

curl_socket_t guard_open_socket(void *data, curlsocktype, curl_sockaddr *address)
{
    auto *t = static_cast<transfer *>(data);
    if (!address_allowed(t, address_is_local(&address->addr))) {
        errno = EACCES;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int guard_request(void *data, char *primary_ip, char *, int, int)
{
    auto *t = static_cast<transfer *>(data);
    sockaddr_in in{};
    sockaddr_in6 in6{};
    bool local = true;
    if (inet_pton(AF_INET, primary_ip, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        local = address_is_local(reinterpret_cast<sockaddr *>(&in));
    } else if (inet_pton(AF_INET6, primary_ip, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        local = address_is_local(reinterpret_cast<sockaddr *>(&in6));
    }
    return address_allowed(t, local) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

CURLcode guard_result(const transfer_guard &guard, CURLcode code)
{
    if (code == CURLE_OK)
        return code;
    if (guard.stalled)
        return CURLE_OPERATION_TIMEDOUT;
    if (guard.refused)
        return CURLE_COULDNT_CONNECT;
    return code;
}

int guard_error_number(const transfer_guard &guard)
{
    if (guard.stalled)
        return ETIMEDOUT;
    if (guard.refused)
        return EACCES;
    return 0;
}
