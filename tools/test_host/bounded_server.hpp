// The test host's HTTP server: the library's, with bounds on what a client can make it hold. It
// serves a fixed number of connections at once and keeps a short line of accepted ones waiting
// (more are closed unserved); a connection that waits for its next request gives way to those
// waiting; a request must arrive whole within a deadline from its first byte, however slowly
// it trickles in; and only a few large bodies are read and held at once.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace test_host {

struct Bounds {
    std::size_t workers = 64;  // connections served at once
    std::size_t waiting = 64;  // accepted connections waiting for a worker; more are closed unserved
    std::chrono::seconds request_deadline{10};  // a request arrives whole within this of its first byte
    std::size_t large_body_bytes = std::size_t{8} << 20;  // a body above this (or of no stated length) is large
    std::size_t large_bodies = 2;                         // large bodies read and held at once
};

class BoundedServer : public httplib::Server {
  public:
    explicit BoundedServer(Bounds bounds = {});

    // Called by the pre-routing handler for a request it lets through, before the body is read:
    // waits until the request may hold its body, if it is a large one. The hold ends with the request.
    void admit_body(const httplib::Request& req);
    // Gives the bound socket a listen backlog of `n`: the library, built on its own, keeps 5 whatever
    // its header is told, and drops connections when a client opens many at once.
    bool set_backlog(int n);

  private:
    class Workers;

    bool process_and_close_socket(socket_t sock) override;
    // Waits for the first byte of the connection's next request: false when the connection closed,
    // stayed idle past the keep-alive timeout, or stays idle while others wait for a worker.
    bool wait_for_request(socket_t sock) const;
    void release_body();

    const Bounds bounds_;
    std::atomic<Workers*> workers_{nullptr};
    std::mutex bodies_mutex_;
    std::condition_variable bodies_freed_;
    std::size_t large_bodies_held_ = 0;
};

}  // namespace test_host
