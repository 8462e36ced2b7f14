#include "tools/test_host/bounded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/bytes.hpp"

namespace test_host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set on the accepting thread while it closes a connection there was no room for.
thread_local bool t_refused = false;
// Whether this worker's current request holds one of the large-body places.
thread_local bool t_holds_body = false;

// How long an idle connection keeps its worker while others wait for one: time for a client that
// has just connected to send its request, shorter when the line of waiting ones is crowded.
constexpr milliseconds kGrace{1000};
constexpr milliseconds kCrowdedGrace{100};
constexpr milliseconds kSlice{50};

bool poll_for(int sock, short events, milliseconds timeout) {
    pollfd p{sock, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::string address_text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        port = ntohs(in.sin6_port);
    }
    return text;
}

// The connection as the library reads and writes it: buffered reads that fail once the request's
// deadline has passed, whatever pace the bytes come at.
class DeadlineStream final : public httplib::Stream {
  public:
    DeadlineStream(int sock, milliseconds read_timeout, milliseconds write_timeout)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}
    ~DeadlineStream() override { qf::secure_wipe(buffer_, sizeof buffer_); }  // requests carry secrets

    void start_request(std::chrono::seconds within) { deadline_ = Clock::now() + within; }
    // Whether a request ran past its deadline: the connection is not kept for another.
    bool late() const { return late_; }
    bool buffered() const { return at_ < end_; }

    bool is_readable() const override { return buffered() || wait_readable(); }
    bool is_writable() const override { return poll_for(sock_, POLLOUT, write_timeout_) && alive(); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!wait_readable()) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - at_);
        std::memcpy(ptr, buffer_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!poll_for(sock_, POLLOUT, write_timeout_)) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    // Past the deadline nothing more is taken, even if bytes keep arriving.
    bool wait_readable() const {
        if (Clock::now() < deadline_ && poll_for(sock_, POLLIN, read_budget())) return true;
        late_ = Clock::now() >= deadline_;
        return false;
    }
    milliseconds read_budget() const {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
        return std::clamp(left, milliseconds{0}, read_timeout_);
    }
    // A peer that has closed its end reads as the end of the stream.
    bool alive() const {
        if (buffered() || !poll_for(sock_, POLLIN, milliseconds{0})) return true;
        char c;
        return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

    const int sock_;
    const milliseconds read_timeout_, write_timeout_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[16384];
    std::size_t at_ = 0, end_ = 0;
    mutable bool late_ = false;
};

thread_local DeadlineStream* t_stream = nullptr;

}  // namespace

// A fixed set of threads with a short line of connections before them; a connection that finds
// the line full is closed on the accepting thread.
class BoundedServer::Workers final : public httplib::TaskQueue {
  public:
    Workers(std::size_t threads, std::size_t waiting) : limit_(waiting) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock g(mutex_);
            if (jobs_.size() < limit_) {
                jobs_.push_back(std::move(fn));
                g.unlock();
                ready_.notify_one();
                return;
            }
        }
        t_refused = true;
        fn();
        t_refused = false;
    }
    void shutdown() override {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // The connections waiting for a worker.
    std::size_t waiting() {
        std::lock_guard g(mutex_);
        return jobs_.size();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock g(mutex_);
                ready_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

BoundedServer::BoundedServer(Bounds bounds) : bounds_(bounds) {
    new_task_queue = [this]() -> httplib::TaskQueue* {
        auto* w = new Workers(bounds_.workers, bounds_.waiting);
        workers_.store(w);
        return w;
    };
}

bool BoundedServer::wait_for_request(socket_t sock) const {
    const auto start = Clock::now();
    const auto idle_limit = std::chrono::seconds(keep_alive_timeout_sec_);
    for (;;) {
        if (poll_for(sock, POLLIN, kSlice)) return true;
        const auto idle = Clock::now() - start;
        if (idle >= idle_limit || svr_sock_ == INVALID_SOCKET) return false;
        Workers* w = workers_.load();
        if (w == nullptr) return false;
        const std::size_t waiting = w->waiting();
        if ((waiting > 0 && idle >= kGrace) || (waiting >= (bounds_.waiting + 1) / 2 && idle >= kCrowdedGrace))
            return false;
    }
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    bool ret = false;
    if (!t_refused) {
        const auto ms = [](time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); };
        DeadlineStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
        t_stream = &stream;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.buffered() && !wait_for_request(sock)) break;
            stream.start_request(bounds_.request_deadline);
            bool closed = false;
            ret = process_request(stream, left == 1, closed, {});
            release_body();
            if (!ret || closed || stream.late()) break;
        }
        t_stream = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

void BoundedServer::admit_body(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    std::size_t stated = 0;
    const bool has_length =
        !length.empty() && std::from_chars(length.data(), length.data() + length.size(), stated).ec == std::errc{};
    if (!chunked && (!has_length || stated <= bounds_.large_body_bytes)) return;
    std::unique_lock g(bodies_mutex_);
    while (large_bodies_held_ >= bounds_.large_bodies && is_running())
        bodies_freed_.wait_for(g, std::chrono::seconds(1));
    ++large_bodies_held_;
    t_holds_body = true;
    // The wait for a place is not the client's slowness: its body has the whole deadline.
    if (t_stream != nullptr) t_stream->start_request(bounds_.request_deadline);
}

bool BoundedServer::set_backlog(int n) {
    const socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, n) == 0;
}

void BoundedServer::release_body() {
    if (!t_holds_body) return;
    t_holds_body = false;
    {
        std::lock_guard g(bodies_mutex_);
        --large_bodies_held_;
    }
    bodies_freed_.notify_one();
}

}  // namespace test_host
