// SPDX-License-Identifier: Apache-2.0
// The preview server's connections: each served on a thread of its own,
// every request read against one deadline however slowly it trickles in,
// and a bound on the connections one client address holds.
//
// cpp-httplib's own loop gives each read of a request its timeout anew,
// so a client sending a header line every few seconds holds a connection,
// and with it one of a fixed pool of threads, for as long as it likes: a
// handful of such clients, or of idle connections, left the page's own
// requests queued behind them. Here no connection waits for another's
// thread, and a client at its bound makes room by closing its own oldest
// connection that is waiting for a request, never one being answered.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace dmap::cli::preview {

struct ConnectionLimits {
    // How long an open connection may wait for a request to begin.
    std::chrono::milliseconds idle{5000};
    // How long a request's line, headers and body may take from the
    // moment its first byte could be read.
    std::chrono::milliseconds request{5000};
    // How long a response may wait for the client to take more of it.
    std::chrono::milliseconds write{10000};
    // Connections open at once from one address, and from all of them.
    size_t per_client = 32;
    size_t total = 256;
};

// A cpp-httplib server whose connections are served as described above.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;
    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

    // After binding: lets the kernel queue as many connections as it
    // allows, not the library's 5, so that a burst of connections is not
    // left retrying its handshake while the loop accepts them.
    void WidenBacklog();

    // Stops listening and ends every connection, waiting ones at once.
    void Shutdown();

private:
    bool process_and_close_socket(socket_t sock) override;

    struct Registry;
    ConnectionLimits limits_;
    std::unique_ptr<Registry> registry_;
};

}  // namespace dmap::cli::preview
