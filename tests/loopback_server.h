// Servers on 127.0.0.1 for the tests of transfers and their limits.
#ifndef WAVELOT_TESTS_LOOPBACK_SERVER_H
#define WAVELOT_TESTS_LOOPBACK_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The address is value-initialized, so its port is 0 and bind lets the kernel choose a free one;
// getsockname then reads the chosen port back, and ntohs turns it from network order into the
// number stored in `*port`.
inline int loopback_listener(int *port, const char *host = "127.0.0.1")
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, host, &addr.sin_addr);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // A backlog of 64 lets connections queue before `start` runs or while the acceptor is busy.
    listen(listener, 64);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return listener;
}

// Answers every request by its path, each connection on a thread of its
// own, then closes the connection. An answer may start late, or never
// (`silent`: the connection is held open until the server goes), send its
// body a byte at a time (`trickle_ms` apart), or redirect (`location`).
struct scripted_server {
    // The defaults are an immediate 200 answer with `body` sent whole.
    struct answer {
        std::string body;
        int delay_ms = 0;
        bool silent = false;
        int trickle_ms = 0;
        std::string location;
    };
    std::map<std::string, answer> routes;
    // Connection threads append here, so it is read and written only under `lock`.
    std::vector<std::string> requests; // paths, in order of arrival
    std::mutex lock;
    int listener = -1;
    int port = 0;
    // Read by the acceptor, `pause_for` and `send_all`, so that every thread notices the
    // destructor.
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    // Only the acceptor thread appends. The destructor joins the acceptor before walking this
    // vector, so the two never touch it at once.
    std::vector<std::thread> connections;

    std::string host;

    explicit scripted_server(const char *on = "127.0.0.1") : host(on)
    {
        // The listener exists from construction, so `url` works before `start`, and early
        // connections wait in the backlog.
        listener = loopback_listener(&port, on);
    }
    void start()
    {
        acceptor = std::thread([this] {
            while (!stopping) {
                pollfd p{listener, POLLIN, 0};
                // The 50 ms timeout bounds how long the acceptor takes to notice `stopping`.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int client = accept(listener, nullptr, nullptr);
                if (client >= 0)
                    connections.emplace_back([this, client] { serve(client); });
            }
        });
    }
    // The order matters: set `stopping`, join the acceptor so `connections` stops growing, then
    // join each connection. Those threads end because their waits and sends check `stopping`.
    ~scripted_server()
    {
        stopping = true;
        if (acceptor.joinable())
            acceptor.join();
        for (auto &t : connections)
            t.join();
        close(listener);
    }
    std::string url(const std::string &path) const
    {
        return "http://" + host + ":" + std::to_string(port) + path;
    }
    // Waits a little at a time, so that the server can go.
    void pause_for(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Sleeping in 10 ms steps ends a silent answer's 60 s wait soon after `stopping` is set.
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void serve(int client)
    {
        std::string request;
        char buffer[4096];
        // Reads only until the blank line that ends the head; any request body is ignored. A peer
        // that closes first is neither recorded nor answered.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The path is the request line's second word, e.g. "GET /feed HTTP/1.1" gives start 4 and
        // "/feed".
        std::size_t start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        answer a;
        {
            // The route is copied under the lock, so the slow serving below runs without holding
            // it.
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(path);
            auto found = routes.find(path);
            if (found != routes.end())
                a = found->second;
            else
                a.body = "no such page";
        }
        if (a.silent)
            pause_for(60 * 1000);
        pause_for(a.delay_ms);
        // Content-Length is always the whole body, even when it trickles.
        std::string head = a.location.empty()
                               ? "HTTP/1.1 200 OK\r\n"
                               : "HTTP/1.1 302 Found\r\nLocation: " + a.location + "\r\n";
        head += "Content-Length: " + std::to_string(a.body.size()) +
                "\r\nConnection: close\r\n\r\n";
        send_all(client, head);
        if (a.trickle_ms == 0)
            send_all(client, a.body);
        // One byte per send, with a pause after each, until a send fails or the server stops.
        for (std::size_t i = 0; a.trickle_ms > 0 && i < a.body.size() && !stopping; i++) {
            if (!send_all(client, a.body.substr(i, 1)))
                break;
            pause_for(a.trickle_ms);
        }
        close(client);
    }
    bool send_all(int client, const std::string &data)
    {
        for (std::size_t at = 0; at < data.size() && !stopping;) {
            // MSG_NOSIGNAL makes a send to a closed client fail instead of raising SIGPIPE in the
            // test process.
            ssize_t n = send(client, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Answers one request on 127.0.0.1 with the head of a body, then sends
// nothing more until the client gives up (or 20 s pass).
struct stalling_server {
    int listener = -1;
    int port = 0;
    std::thread thread;

    explicit stalling_server(std::string head)
    {
        listener = loopback_listener(&port);
        // `head` is captured by value, so the thread keeps its own copy after the constructor
        // returns.
        thread = std::thread([this, head] {
            int client = accept(listener, nullptr, nullptr);
            char request[4096];
            (void)!recv(client, request, sizeof request, 0);
            (void)!send(client, head.data(), head.size(), 0);
            pollfd p{client, POLLIN, 0};
            // Drains whatever the client sends, until it closes, fails, or stays quiet for 20 s.
            while (poll(&p, 1, 20000) > 0 && recv(client, request, sizeof request, 0) > 0) {
            }
            close(client);
        });
    }
    ~stalling_server()
    {
        // Waits for the single exchange to end, so the destructor can take up to 20 s after the
        // client's last byte.
        thread.join();
        close(listener);
    }
};

#endif
