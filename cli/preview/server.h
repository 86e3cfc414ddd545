// SPDX-License-Identifier: Apache-2.0
// `dmap preview`'s HTTP server: the page, its renders, and nothing else.
//
// Every request must carry the run's token (the "token" query parameter
// of the printed address, or the X-Dmap-Token header the page sends) and
// a Host header naming this server, so that neither another user of the
// machine nor a web page that rebinds a name to the loopback address can
// drive it. Only fixed routes are answered; no part of a request ever
// names a file.
#pragma once

#include "cli/preview/connections.h"
#include "cli/preview/session.h"

#include <memory>
#include <string>

namespace dmap::cli::preview {

// 128 bits from the system's random source, as 32 hexadecimal digits.
std::string MakeToken();

class Server {
public:
    // Binds address:port (port 0: a free one). Throws UsageError for an
    // address that is not one interface's (0.0.0.0, ::), std::runtime_error
    // when the port cannot be bound.
    Server(Session& session, const std::string& address, int32_t port,
           std::string token, ConnectionLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // http://ADDRESS:PORT/?token=TOKEN
    std::string url() const;
    bool loopback() const;

    // Serves on a thread of its own until Stop.
    void Start();
    void Stop();
    // Whether the page asked the server to stop (POST /api/quit).
    bool quit_requested() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dmap::cli::preview
