// SPDX-License-Identifier: Apache-2.0
// The preview server's connection loop, threads and per-client bound.
#include "cli/preview/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dmap::cli::preview {

namespace {

using Clock = std::chrono::steady_clock;

// The order of events that makes a connection newer than another: its
// accept, and the end of each request it carried. Connections are
// admitted on threads of their own, in whatever order those run, so the
// time of admission would not say which came first.
std::atomic<uint64_t> g_order{0};
// The accept order of the connection a thread serves.
thread_local uint64_t t_accepted = 0;

// Requests one connection may carry before it is closed; a browser opens
// another at once.
constexpr int kRequestsPerConnection = 100;

// Waits until fd is ready for events, or hung up, or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(
            &p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The numeric address and port of a socket's peer (or its own end).
void Endpoint(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got =
        peer
            ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip.clear();
    port = 0;
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection's socket for the library's request parser: buffered reads
// that all end at the request's deadline, and writes that each wait a
// bounded time for the client to take more.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::chrono::milliseconds write_timeout)
        : fd_(fd), write_timeout_(write_timeout) {}

    // Waits for a request to begin; false when none comes in time.
    bool AwaitRequest(std::chrono::milliseconds idle) {
        return begin_ < end_ || WaitFor(fd_, POLLIN, Clock::now() + idle);
    }
    void BeginRequest(std::chrono::milliseconds allowed) {
        deadline_ = Clock::now() + allowed;
    }

    // Whether a read found the request's time up.
    bool expired() const { return expired_; }

    bool is_readable() const override {
        return begin_ < end_ || WaitFor(fd_, POLLIN, deadline_);
    }
    bool is_writable() const override {
        return WaitFor(fd_, POLLOUT, Clock::now() + write_timeout_);
    }

    ssize_t read(char* ptr, size_t size) override {
        while (begin_ == end_) {
            if (!WaitFor(fd_, POLLIN, deadline_)) {
                expired_ = true;
                return -1;
            }
            const ssize_t n =
                ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n < 0 &&
                (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t taken = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!WaitFor(fd_, POLLOUT, Clock::now() + write_timeout_)) {
                return -1;
            }
            const ssize_t n =
                ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 &&
                (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Endpoint(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Endpoint(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    int fd_;
    std::chrono::milliseconds write_timeout_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[16 * 1024];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool expired_ = false;
};

// A thread for every connection, each joined once it has ended.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        Reap();
        const uint64_t id = g_order++;
        try {
            threads_.emplace(id, std::thread([this, id, fn]() {
                                 t_accepted = id;
                                 fn();
                                 std::lock_guard done(mutex_);
                                 finished_.push_back(id);
                             }));
        } catch (const std::system_error&) {
            // No thread to be had: this connection is served on the
            // accepting thread, whose wait it bounds like any other.
            lock.unlock();
            t_accepted = id;
            fn();
        }
    }

    void shutdown() override {
        std::map<uint64_t, std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto& [id, thread] : all) thread.join();
        std::lock_guard lock(mutex_);
        finished_.clear();
    }

private:
    void Reap() {
        for (const uint64_t id : finished_) {
            const auto found = threads_.find(id);
            if (found == threads_.end()) continue;
            found->second.join();
            threads_.erase(found);
        }
        finished_.clear();
    }

    std::mutex mutex_;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;
};

}  // namespace

// The open connections. A socket is shut down only under the mutex and
// only while registered, and is closed only after it is removed, so that
// a shutdown never reaches a descriptor the system has handed on.
struct GuardedServer::Registry {
    struct Entry {
        int fd;
        std::string client;
        bool waiting = true;
        bool evicted = false;
        uint64_t since;  // in g_order: accepted, or done with a request
    };

    std::mutex mutex;
    std::list<Entry> entries;
    bool stopping = false;

    // Registers a new connection, first closing the longest-waiting one of
    // its client, or of all, where it would pass a bound. Refuses it when
    // it has waited longer itself (accepted before it, but admitted later)
    // or every connection in the way is busy answering.
    std::list<Entry>::iterator Admit(int fd, const std::string& client,
                                     uint64_t accepted,
                                     const ConnectionLimits& limits,
                                     bool& admitted) {
        std::lock_guard lock(mutex);
        admitted = false;
        if (stopping) return entries.end();
        if (!MakeRoom(limits.per_client, &client, accepted) ||
            !MakeRoom(limits.total, nullptr, accepted)) {
            return entries.end();
        }
        admitted = true;
        return entries.insert(entries.end(),
                              Entry{fd, client, true, false, accepted});
    }

    bool MakeRoom(size_t bound, const std::string* client, uint64_t newcomer) {
        size_t open = 0;
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->evicted || (client && it->client != *client)) continue;
            ++open;
            if (it->waiting &&
                (oldest == entries.end() || it->since < oldest->since)) {
                oldest = it;
            }
        }
        if (open < bound) return true;
        if (oldest == entries.end() || newcomer < oldest->since) return false;
        oldest->evicted = true;
        ::shutdown(oldest->fd, SHUT_RDWR);
        return true;
    }

    void SetWaiting(std::list<Entry>::iterator entry, bool waiting) {
        std::lock_guard lock(mutex);
        entry->waiting = waiting;
        entry->since = g_order++;
    }

    void Remove(std::list<Entry>::iterator entry) {
        std::lock_guard lock(mutex);
        entries.erase(entry);
    }

    void ShutdownAll() {
        std::lock_guard lock(mutex);
        stopping = true;
        for (Entry& e : entries) ::shutdown(e.fd, SHUT_RDWR);
    }
};

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(limits), registry_(std::make_unique<Registry>()) {
    new_task_queue = [] { return new ThreadPerConnection(); };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::WidenBacklog() {
    const int fd = svr_sock_;
    if (fd >= 0) ::listen(fd, SOMAXCONN);
}

void GuardedServer::Shutdown() {
    stop();
    registry_->ShutdownAll();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    // Small writes (a response's headers) go out at once rather than wait
    // for the client's acknowledgement of the one before.
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string client;
    int port = 0;
    Endpoint(sock, true, client, port);
    bool admitted = false;
    const auto entry =
        registry_->Admit(sock, client, t_accepted, limits_, admitted);
    bool served = false;
    if (admitted) {
        ConnectionStream stream(sock, limits_.write);
        for (int n = 1; n <= kRequestsPerConnection; ++n) {
            if (!stream.AwaitRequest(limits_.idle)) break;
            stream.BeginRequest(limits_.request);
            bool closed = false;
            served = process_request(stream, n == kRequestsPerConnection,
                                     closed, [&](httplib::Request&) {
                                         registry_->SetWaiting(entry, false);
                                     });
            registry_->SetWaiting(entry, true);
            // A request cut off at its deadline has been answered 400; what
            // the client sends after it is not a request of its own.
            if (!served || closed || stream.expired()) break;
        }
        registry_->Remove(entry);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}  // namespace dmap::cli::preview
