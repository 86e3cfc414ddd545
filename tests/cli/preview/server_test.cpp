// SPDX-License-Identifier: Apache-2.0
// The preview server's own checks: where it listens, its token, and how
// it holds up against connections that are slow, idle or many. Its routes
// are tested through the browser and HTTP in preview_test.py.
#include "cli/preview/server.h"

#include "pipeline/pipeline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dmap::cli::preview {
namespace {

using pipeline::UsageError;

Session MakeSession() {
    PreviewSettings s;
    s.input = DMAP_EXAMPLES "/input.png";
    s.map = DMAP_EXAMPLES "/map.png";
    return Session(s, minihost::Module::Load(DMAP_MODULE));
}

TEST(PreviewServerTest, TokensAre128RandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string token = MakeToken();
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(PreviewServerTest, ListensOnLoopbackWithTheTokenInItsAddress) {
    Session session = MakeSession();
    Server server(session, "127.0.0.1", 0, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(server.loopback());
    EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_NE(server.url().find("/?token=0123456789abcdef0123456789abcdef"),
              std::string::npos);
}

// Every interface at once would serve whoever reaches the machine on any
// of them; the preview listens on one address that the user names.
TEST(PreviewServerTest, RefusesEveryInterfaceAndBadPorts) {
    Session session = MakeSession();
    for (const auto& [address, port] :
         std::initializer_list<std::pair<const char*, int32_t>>{
             {"0.0.0.0", 0},
             {"::", 0},
             {"", 0},
             {"127.0.0.1", 70000},
             {"127.0.0.1", -1}}) {
        SCOPED_TRACE(std::string(address) + " port " + std::to_string(port));
        EXPECT_THROW(Server(session, address, port, MakeToken()), UsageError);
    }
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the tests wait for and the deadlines they give the server, in the
// build's time: a sanitizer build's threads run several times slower.
milliseconds Patient(int64_t ms) { return milliseconds(ms * DMAP_TIME_SCALE); }

int PortOf(const Server& server) {
    const std::string url = server.url();
    const size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

// A client connection to the server on 127.0.0.1, closed when it goes.
class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                               sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool Send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // Whether the server has closed the connection, waiting up to wait for
    // it; what it sent before is kept in received().
    bool ClosedWithin(milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1,
                       static_cast<int>(std::max<int64_t>(left.count(), 0))) <=
                0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            received_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Reads until a whole response with a body of Content-Length bytes has
    // come or wait has passed; the response's status line, or "".
    std::string StatusWithin(milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            const size_t end = received_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t length = received_.find("Content-Length: ");
                const size_t body =
                    length == std::string::npos
                        ? 0
                        : std::stoul(received_.substr(length + 16));
                if (received_.size() >= end + 4 + body) {
                    return received_.substr(0, received_.find("\r\n"));
                }
            }
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1,
                       static_cast<int>(std::max<int64_t>(left.count(), 1))) <=
                0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<size_t>(n));
        }
        return "";
    }

    const std::string& received() const { return received_; }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

std::string DescribeRequest(int port, bool with_token) {
    return "GET /api/describe HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\n" +
           (with_token ? std::string("X-Dmap-Token: ") + kToken + "\r\n"
                       : std::string()) +
           "\r\n";
}

// A request that trickles in one header line at a time is closed once it
// has taken longer than a request may, however steadily it trickles; a
// connection that sends nothing is closed once it has idled long enough.
TEST(PreviewServerTest, ClosesSlowAndIdleConnections) {
    Session session = MakeSession();
    ConnectionLimits limits;
    limits.idle = milliseconds(400);
    limits.request = milliseconds(600);
    Server server(session, "127.0.0.1", 0, kToken, limits);
    server.Start();
    const int port = PortOf(server);

    Client idle(port);
    Client slow(port);
    ASSERT_TRUE(idle.connected() && slow.connected());
    ASSERT_TRUE(slow.Send("GET /api/describe HTTP/1.1\r\n"));
    // 100 lines, one every 50 ms, would take 5 s: far beyond the 600 ms.
    bool cut = false;
    for (int line = 0; line < 100 * DMAP_TIME_SCALE && !cut; ++line) {
        cut = slow.ClosedWithin(milliseconds(50)) ||
              !slow.Send("X-Line-" + std::to_string(line) + ": a\r\n");
    }
    EXPECT_TRUE(cut) << "a trickling request was still read after 5 s";
    EXPECT_EQ(slow.received().find("200 OK"), std::string::npos);
    EXPECT_TRUE(idle.ClosedWithin(Patient(5000)));
    EXPECT_EQ(idle.received(), "");

    // The server still answers.
    Client fresh(port);
    ASSERT_TRUE(fresh.Send(DescribeRequest(port, true)));
    EXPECT_EQ(fresh.StatusWithin(Patient(5000)), "HTTP/1.1 200 OK");
    server.Stop();
}

// While 64 connections from the same address trickle their requests in,
// the page's own request is answered at once: no connection waits for
// another's thread, and the client's oldest waiting connections make room.
TEST(PreviewServerTest, AnswersWhileManyConnectionsTrickle) {
    Session session = MakeSession();
    ConnectionLimits limits;
    limits.idle = Patient(5000);
    limits.request = Patient(5000);
    Server server(session, "127.0.0.1", 0, kToken, limits);
    server.Start();
    const int port = PortOf(server);
    std::vector<std::unique_ptr<Client>> trickling;
    for (int i = 0; i < 64; ++i) {
        trickling.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(trickling.back()->connected());
        trickling.back()->Send("GET /api/describe HTTP/1.1\r\nX-A: 1\r\n");
    }
    for (auto& c : trickling) c->Send("X-B: 2\r\n");

    // Answered well before the trickling requests' own 5 s deadline could
    // free anything: it waited for none of them. (How fast it is answered,
    // within a second here, is for the benchmark; a loaded test machine
    // only needs to tell the two apart.)
    const auto start = Clock::now();
    Client page(port);
    ASSERT_TRUE(page.Send(DescribeRequest(port, true)));
    EXPECT_EQ(page.StatusWithin(Patient(4000)), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - start, Patient(4000));
    server.Stop();
}

// A client holds at most per_client connections: each one past it closes
// that client's longest-waiting one, and its new requests are answered.
TEST(PreviewServerTest, BoundsConnectionsPerClient) {
    Session session = MakeSession();
    ConnectionLimits limits;
    limits.per_client = 4;
    Server server(session, "127.0.0.1", 0, kToken, limits);
    server.Start();
    const int port = PortOf(server);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Each of the last six closes one; the connections are admitted on
    // threads of their own, so which ones is not fixed.
    int closed = 0;
    const auto deadline = Clock::now() + Patient(3000);
    while (closed < 6 && Clock::now() < deadline) {
        closed = 0;
        for (auto& c : idle) closed += c->ClosedWithin(milliseconds(10));
    }
    EXPECT_EQ(closed, 6);
    Client page(port);
    ASSERT_TRUE(page.Send(DescribeRequest(port, true)));
    EXPECT_EQ(page.StatusWithin(Patient(5000)), "HTTP/1.1 200 OK");
    server.Stop();
}

// Stopping ends the connections that wait for a request at once, rather
// than after their idle time.
TEST(PreviewServerTest, StopEndsWaitingConnections) {
    Session session = MakeSession();
    ConnectionLimits limits;
    limits.idle = std::chrono::minutes(5);
    Server server(session, "127.0.0.1", 0, kToken, limits);
    server.Start();
    Client idle(PortOf(server));
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.Send(DescribeRequest(PortOf(server), true)));
    EXPECT_EQ(idle.StatusWithin(Patient(5000)), "HTTP/1.1 200 OK");
    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(idle.ClosedWithin(Patient(5000)));
}

}  // namespace
}  // namespace dmap::cli::preview
