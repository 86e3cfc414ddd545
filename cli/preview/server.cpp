// SPDX-License-Identifier: Apache-2.0
// The preview's routes on cpp-httplib, behind the token and Host checks.
#include "cli/preview/server.h"

#include "cli/preview/assets.h"
#include "cli/preview/json.h"
#include "imageio/image_io.h"
#include "pipeline/pipeline.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace dmap::cli::preview {

using pipeline::UsageError;

namespace {

// Serves the preview page and its small API over HTTP on one bound address. A request is first
// checked for its Host header and the run's token; a route then turns its parameters into a call
// on the session, and the result into JSON, text or raw pixels described by headers. Construction
// checks the settings, installs the routes and binds; Start then listens on a thread of its own,
// and Stop ends the connections and joins it. Handlers run on connection threads, so they share
// the session, the render line and the quit flag concurrently.
constexpr const char* kTokenHeader = "X-Dmap-Token";
// Requests carry a handful of options; nothing the page sends is larger.
constexpr size_t kMaxPayload = 64 * 1024;

// Changes ASCII letters only, whatever the locale. Admit lowers the Host header with it because
// host names compare without regard to case.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Compares every byte whatever the first difference, so that the time a
// refusal takes says nothing about how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered with OR, so a bit once set is not cleared by later bytes that
        // match.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Every byte but the unreserved ones as %XX, for a header value the page
// reads back with decodeURIComponent.
std::string PercentEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // As a signed char, a byte above 0x7F could be negative and index before kHex. Unsigned,
        // 0xC3 gives 12 and 3, hence "%C3".
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           (u >= '0' && u <= '9') || u == '-' || u == '_' ||
                           u == '.' || u == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

PageRequest RequestOf(const httplib::Request& req) {
    PageRequest r;
    for (size_t i = 0; i < req.get_param_value_count("set"); ++i) {
        r.sets.push_back(req.get_param_value("set", i));
    }
    // Keeps a parameter that is absent (nullopt) apart from one given with an empty value.
    const auto optional = [&](const char* key) -> std::optional<std::string> {
        if (!req.has_param(key)) return std::nullopt;
        return req.get_param_value(key);
    };
    r.depth = optional("depth");
    r.scale = optional("scale");
    r.pixel_aspect = optional("pixel-aspect");
    r.frame = optional("frame");
    r.proxy = optional("proxy");
    return r;
}

void Text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Runs a route, answering its failures with their messages: 400 for a
// request the command line would refuse, 500 for a failed render.
template <class F>
void Answer(httplib::Response& res, F&& route) {
    // The order of the clauses matters: bad_alloc is itself a std::exception, so the general
    // clause has to come last.
    try {
        route();
    } catch (const UsageError& e) {
        Text(res, 400, std::string("dmap: ") + e.what());
    } catch (const std::bad_alloc&) {
        Text(res, 500, "dmap: out of memory.");
    } catch (const std::exception& e) {
        Text(res, 500, std::string("dmap: ") + e.what());
    }
}

// The page with its style and script in place, so that one request
// brings all of it.
std::string Page() {
    std::string page(kAsset_PageHtml);
    // Replaces the first occurrence of the marker; a page without it stays as it is.
    const auto put = [&](std::string_view marker, const std::string& text) {
        const size_t at = page.find(marker);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    };
    put("<!-- style -->",
        "<style>\n" + std::string(kAsset_PageCss) + "</style>");
    put("<!-- script -->",
        "<script>\n" + std::string(kAsset_PageJs) + "</script>");
    return page;
}

bool IsLoopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        // The whole 127 block counts as loopback: in host byte order the top byte alone decides.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // Names are not resolved, so localhost is the one name taken for loopback.
    return address == "localhost";
}

bool IsWildcard(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return v4.s_addr == INADDR_ANY;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_UNSPECIFIED(&v6);
    }
    return address.empty();
}

}  // namespace

// Turns 16 random bytes from the kernel into 32 hex digits, which need no escaping in the
// address's query. Throws when the kernel gives none.
std::string MakeToken() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so each turn continues at
    // got: after 10 bytes the next call asks for 6.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw std::runtime_error(
                std::string("Cannot make the preview's token: ") +
                std::strerror(errno) + ".");
        }
        got += static_cast<size_t>(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    return token;
}

// The handlers hold a raw pointer or reference to this object, so it must stay in place and
// outlive the listening thread; ~Server joins that thread before the state goes.
struct Server::State {
    Session& session;
    std::string token;
    std::string address;
    int32_t port = 0;
    std::vector<std::string> hosts;  // Host header values taken, lower case
    GuardedServer http;
    std::thread thread;
    RequestLine line;
    std::atomic<bool> quit{false};

    State(Session& s, ConnectionLimits limits) : session(s), http(limits) {}

    // An IPv6 address is bracketed, since its own colons would otherwise run into the one before
    // the port.
    std::string HostPart() const {
        return address.find(':') != std::string::npos ? "[" + address + "]"
                                                      : address;
    }

    // Refuses what is not for this server; the token may come as the
    // header the page sends or in the address's query.
    bool Admit(const httplib::Request& req, httplib::Response& res) const {
        // A browser sends the name from the address it opened, so a request that arrived under
        // another name is told apart here even if that name resolves to this machine.
        const std::string host = Lower(req.get_header_value("Host"));
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            Text(res, 421,
                 "dmap preview: refused, the request is addressed to \"" +
                     req.get_header_value("Host") + "\", not to this server.");
            return false;
        }
        // A header that is present decides alone, even when wrong; the query is not tried after
        // it. With neither, given is empty and fails against a token from MakeToken.
        const std::string given = req.has_header(kTokenHeader)
                                      ? req.get_header_value(kTokenHeader)
                                      : req.get_param_value("token");
        if (!SameSecret(given, token)) {
            Text(res, 403,
                 "dmap preview: refused, the request lacks this run's token; "
                 "open the address dmap printed.");
            return false;
        }
        return true;
    }

    // The handlers do not check the token themselves; they rely on the pre-routing handler having
    // called Admit.
    void Routes() {
        http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Page(), "text/html; charset=utf-8");
        });
        http.Get("/api/describe", [this](const httplib::Request&,
                                         httplib::Response& res) {
            Answer(res, [&] {
                res.set_content(session.DescribeJson(), "application/json");
            });
        });
        http.Get("/api/render",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     Answer(res, [&] { Render(req, res); });
                 });
        http.Get("/api/pixel", [this](const httplib::Request& req,
                                      httplib::Response& res) {
            Answer(res, [&] {
                const auto number = [&](const char* key) {
                    const std::string v = req.get_param_value(key);
                    // Stays -1 when the parameter is missing, not a number or out of range, as
                    // from_chars then leaves n alone. Trailing text is ignored: "12px" gives 12.
                    int32_t n = -1;
                    std::from_chars(v.data(), v.data() + v.size(), n);
                    return n;
                };
                res.set_content(session.PixelJson(number("x"), number("y")),
                                "application/json");
            });
        });
        http.Get("/api/before",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     Answer(res, [&] { Before(req, res); });
                 });
        http.Post("/api/write", [this](const httplib::Request& req,
                                       httplib::Response& res) {
            Answer(res, [&] { Text(res, 200, session.Write(RequestOf(req))); });
        });
        http.Post("/api/quit",
                  [this](const httplib::Request&, httplib::Response& res) {
                      // Only sets a flag. Stopping from here would deadlock, because Stop waits
                      // for the connection threads and this handler runs on one of them.
                      quit = true;
                      Text(res, 200, "dmap preview: stopping.");
                  });
    }

    void Render(const httplib::Request& req, httplib::Response& res) {
        // Stamped by the page when it sent the request; else now.
        uint64_t sent_at = 0;
        const std::string stamp = req.get_param_value("sent");
        const auto [end, ec] =
            std::from_chars(stamp.data(), stamp.data() + stamp.size(), sent_at);
        // The stamp counts only if it is a number to its last character: "170x" stops short of the
        // end, and then the wall clock in microseconds takes its place.
        if (stamp.empty() || ec != std::errc() ||
            end != stamp.data() + stamp.size()) {
            sent_at = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
        }
        // The ticket is taken before rendering starts, and the session gets a test of whether a
        // newer one has overtaken it. No picture back means that it gave up.
        const uint64_t ticket = line.Enter(sent_at);
        const std::optional<Picture> picture =
            session.Render(RequestOf(req), [&] { return line.Stale(ticket); });
        if (!picture) {
            Text(res, 409, "dmap preview: a newer render replaced this one.");
            return;
        }
        // The body is bare pixels, so the size, origin and other facts about them travel in
        // headers.
        res.set_header("X-Width", std::to_string(picture->width));
        res.set_header("X-Height", std::to_string(picture->height));
        res.set_header("X-Origin-X", std::to_string(picture->origin_x));
        res.set_header("X-Origin-Y", std::to_string(picture->origin_y));
        res.set_header("X-Render-Ms", std::to_string(picture->milliseconds));
        // The command and values may hold line breaks or UTF-8, which a header value cannot carry
        // plainly.
        res.set_header("X-Command", PercentEncode(picture->command));
        res.set_header("X-Values", PercentEncode(picture->values));
        res.set_header("X-Before", std::to_string(picture->before->id));
        // Written as a fraction such as "1/2", so that the page gets the exact ratio and not a
        // rounded decimal.
        const auto ratio = [](Ratio r) {
            return std::to_string(r.num) + "/" + std::to_string(r.den);
        };
        res.set_header("X-Scale-X", ratio(picture->scale_x));
        res.set_header("X-Scale-Y", ratio(picture->scale_y));
        res.set_header("X-Pixel-Aspect", ratio(picture->pixel_aspect));
        Send(res, picture->pixels);
    }

    // The input picture a render named, once: its pixels then stay with
    // the page for every render that names it again.
    void Before(const httplib::Request& req, httplib::Response& res) {
        // A missing or unreadable id stays 0 and is looked up like any other.
        uint64_t id = 0;
        const std::string text = req.get_param_value("id");
        std::from_chars(text.data(), text.data() + text.size(), id);
        const auto before = session.Before(id);
        if (!before) {
            Text(res, 404, "dmap preview: that input picture is gone.");
            return;
        }
        const Rect& b = before->bounds;
        // Widened before subtracting, so that edges far apart with opposite signs cannot overflow
        // a narrower type.
        res.set_header("X-Width", std::to_string(int64_t{b.right} - b.left));
        res.set_header("X-Height", std::to_string(int64_t{b.bottom} - b.top));
        res.set_header("X-Origin-X", std::to_string(b.left));
        res.set_header("X-Origin-Y", std::to_string(b.top));
        // The aliasing constructor points at rgba but shares ownership of the whole picture:
        // nothing is copied, and the picture lives until the response is done with it.
        Send(res, std::shared_ptr<const std::vector<uint8_t>>(before,
                                                              &before->rgba));
    }

    // Sends pixels from their own buffer, which the provider keeps.
    static void Send(httplib::Response& res,
                     std::shared_ptr<const std::vector<uint8_t>> pixels) {
        // The library asks for the body after the handler has returned; the pointer captured by
        // value keeps the buffer alive until then.
        res.set_content_provider(
            pixels->size(), "application/octet-stream",
            [pixels](size_t offset, size_t length, httplib::DataSink& sink) {
                // At most 1 MiB a call; the library calls again with the offset moved on, so 2.5
                // MiB takes three calls.
                const size_t chunk = std::min<size_t>(length, 1 << 20);
                return sink.write(
                    reinterpret_cast<const char*>(pixels->data()) + offset,
                    chunk);
            });
    }
};

Server::Server(Session& session, const std::string& address, int32_t port,
               std::string token, ConnectionLimits limits)
    : state_(std::make_unique<State>(session, limits)) {
    // A wildcard would leave no single address to print or to compare Host headers with.
    if (IsWildcard(address)) {
        throw UsageError("--listen takes the address of one interface (" +
                         std::string("127.0.0.1, the default, or another "
                                     "this machine has), not \"") +
                         address + "\".");
    }
    if (port < 0 || port > 65535) {
        throw UsageError("--port takes 0 (a free port) to 65535, not " +
                         std::to_string(port) + ".");
    }
    State& s = *state_;
    s.token = std::move(token);
    s.address = address;
    s.http.set_payload_max_length(kMaxPayload);
    // The policy admits inline script and style because Page puts both into the HTML; kinds of
    // content it does not name fall under default-src 'none'.
    s.http.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src "
         "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    // Runs before a route is looked up, so unknown paths are refused too. Handled ends the request
    // with the response Admit filled in.
    s.http.set_pre_routing_handler([&s](const httplib::Request& req,
                                        httplib::Response& res) {
        return s.Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
    });
    s.Routes();
    // Both ways of binding report failure as -1, which the one test below catches.
    s.port = port == 0 ? s.http.bind_to_any_port(address)
                       : (s.http.bind_to_port(address, port) ? port : -1);
    if (s.port <= 0) {
        throw std::runtime_error("Cannot listen on " + address + " port " +
                                 std::to_string(port) + ".");
    }
    s.http.WidenBacklog();
    // The Host header includes the port, and with port 0 the real number is known only after
    // binding.
    std::string suffix = ":";
    suffix += std::to_string(s.port);
    s.hosts.push_back(Lower(s.HostPart()) + suffix);
    // On loopback the other usual spellings are taken as well; one that repeats the first entry
    // does no harm to the search.
    if (IsLoopback(address)) {
        for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
            s.hosts.push_back(name + suffix);
        }
    }
}

Server::~Server() { Stop(); }

std::string Server::url() const {
    return "http://" + state_->HostPart() + ":" + std::to_string(state_->port) +
           "/?token=" + state_->token;
}

bool Server::loopback() const { return IsLoopback(state_->address); }

// listen_after_bind blocks until the server is stopped, hence the thread.
void Server::Start() {
    state_->thread = std::thread([this] { state_->http.listen_after_bind(); });
    // Stop acts only on a server that runs; wait for it to, a bounded time.
    for (int i = 0; i < 500 && !state_->http.is_running(); ++i) {
        // 500 turns of 10 ms make about five seconds, after which Start returns even if the server
        // is not running.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Server::Stop() {
    // Must come before the join: the listening thread ends only once it is told to stop and its
    // connections have finished. A second Stop finds no joinable thread, so the destructor may
    // follow an explicit call.
    state_->http.Shutdown();
    if (state_->thread.joinable()) state_->thread.join();
}

bool Server::quit_requested() const { return state_->quit.load(); }

}  // namespace dmap::cli::preview
