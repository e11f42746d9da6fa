// What a transfer may not do, feed or episode alike, and the libcurl
// callbacks that stop it:
//
// - stall: move less than the run's floor over a window of time. The
//   floor is shared by the run's transfers, which share its link: phase
//   one's fetches together, an episode alone.
// - after starting at a public address, reach a loopback, private or
//   link-local one, on any connection, new or reused, that a redirect
//   leads to. A transfer that starts on the local network may still go
//   anywhere.
//
// A guard that stops a transfer makes libcurl end it with "aborted by
// callback"; the run reports it as what it is (guard_result).
#ifndef WAVELOT_TRANSFER_GUARD_H
#define WAVELOT_TRANSFER_GUARD_H

#include <cstdint>

#include <curl/curl.h>
#include <sys/socket.h>

// The stall guard. Real slow links (a dial-up modem, GPRS, a throttled
// mobile plan) move a few KiB/s; 1 KiB/s over a minute is below any of
// them, and a trickle that keeps a transfer alive must send a minute's
// worth of it in every minute. Tests may shorten the window.
struct stall_limits {
    long floor_bytes_per_second;
    double window_seconds;
};
extern stall_limits stall_guard_limits;

struct transfer_guard {
    // The stall guard's window: when it opened, the bytes moved until
    // then, and when the transfer was last seen moving on.
    double window_start = 0;
    double last_seen = 0;
    curl_off_t window_bytes = 0;
    bool stalled = false;
    // The address guard: whether the transfer started on the local
    // network, and whether it was stopped.
    bool origin_local = false;
    bool refused = false;
    // An owner's own view of the progress (an episode's progress line).
    int (*progress)(void *data, curl_off_t total, curl_off_t now) = nullptr;
    void *progress_data = nullptr;
};

// libcurl's CURLOPT_XFERINFOFUNCTION; its data is the transfer.
int guard_progress(void *t, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow);
// CURLOPT_OPENSOCKETFUNCTION: the address before a new connection is made.
curl_socket_t guard_open_socket(void *t, curlsocktype purpose, curl_sockaddr *address);
// CURLOPT_PREREQFUNCTION: the address of the connection, new or reused,
// before every request on it.
int guard_request(void *t, char *primary_ip, char *local_ip, int primary_port, int local_port);

// The result a transfer ended with, as the run reports it: a stall as a
// timeout, a refused address as a connection that could not be made.
CURLcode guard_result(const transfer_guard &guard, CURLcode code);
// The system error number a guard's stop carries, or 0.
int guard_error_number(const transfer_guard &guard);

// Loopback, private, shared, link-local, multicast or unspecified: an
// address on the local network or none at all, rather than the internet.
bool address_is_local(const sockaddr *address);
// A test seam: this IPv4 address (network order; 0: none) counts as public.
extern std::uint32_t address_public_for_tests;

#endif
