// SPDX-License-Identifier: Apache-2.0
// The preview server's own checks, before any request: where it listens
// and its token. Requests are tested through the browser and HTTP in
// preview_test.py.
#include "cli/preview/server.h"

#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
             {"0.0.0.0", 0}, {"::", 0}, {"", 0}, {"127.0.0.1", 70000},
             {"127.0.0.1", -1}}) {
        SCOPED_TRACE(std::string(address) + " port " + std::to_string(port));
        EXPECT_THROW(Server(session, address, port, MakeToken()), UsageError);
    }
}

}  // namespace
}  // namespace dmap::cli::preview
