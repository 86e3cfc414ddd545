// SPDX-License-Identifier: Apache-2.0
// Frame manifests: the digest of a file, the lines and what a reader makes
// of lines that are not whole, and lines from many threads at once.
#include "cli/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dmap::cli {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
    std::string p =
        (fs::temp_directory_path() / "dmap-manifest-XXXXXX").string();
    EXPECT_NE(::mkdtemp(p.data()), nullptr);
    return p;
}

TEST(ManifestTest, DigestIsTheFilesSizeAndSha256) {
    const fs::path dir = TempDir();
    std::ofstream(dir / "abc") << "abc";
    std::ofstream(dir / "empty");
    // SHA-256's own test vectors.
    EXPECT_EQ(DigestOfFile((dir / "abc").string()),
              (FileDigest{3,
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9c"
                          "b410ff61f20015ad"}));
    EXPECT_EQ(DigestOfFile((dir / "empty").string()),
              (FileDigest{0,
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934c"
                          "a495991b7852b855"}));
    EXPECT_EQ(DigestOfFile((dir / "none").string()), std::nullopt);
    EXPECT_EQ(DigestOfFile(dir.string()), std::nullopt);  // a folder
    fs::remove_all(dir);
}

TEST(ManifestTest, LinesRoundTripAndTheLatestRecordWins) {
    const FileDigest a{10, std::string(64, 'a')};
    const FileDigest b{20, std::string(64, 'b')};
    const std::string text = FormatManifestLine("shot's frames/o 1.png", a) +
                             FormatManifestLine("o2.png", a) +
                             FormatManifestLine("o2.png", b);
    EXPECT_EQ(text.substr(0, 68), std::string(64, 'a') + " 10 ");
    std::map<std::string, FileDigest> records;
    ParseManifest(text, records);
    EXPECT_EQ(records, (std::map<std::string, FileDigest>{
                           {"shot's frames/o 1.png", a}, {"o2.png", b}}));

    // What is not a whole line is skipped: a writer killed mid-line, or a
    // line written over such a one.
    const std::string hex(64, 'c');
    for (const std::string& bad : {
             hex + " 10 cut.png",  // no line end yet
             hex + " 10\n",        // no path
             hex + " -1 n.png\n",  // no size
             hex + " 1x n.png\n",
             hex.substr(1) + " 10 n.png\n",  // a digest cut short
             std::string(64, 'G') + " 10 n.png\n",
             hex.substr(0, 30) + hex + " 10 n.png\n",
         }) {
        std::map<std::string, FileDigest> none;
        ParseManifest(bad, none);
        EXPECT_TRUE(none.empty()) << bad;
    }
}

// Many writers of one process append whole lines, never one inside
// another.
TEST(ManifestTest, RecordsFromManyThreadsAreWholeLines) {
    const fs::path dir = TempDir();
    constexpr int kFrames = 64;
    for (int f = 0; f < kFrames; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f))) << std::string(f, 'x');
    }
    {
        ManifestWriter writer((dir / "manifest").string());
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int f = t; f < kFrames; f += 8) {
                    writer.Record((dir / ("f" + std::to_string(f))).string());
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_THROW(writer.Record((dir / "none").string()),
                     std::runtime_error);
    }
    std::ifstream in(dir / "manifest");
    std::ostringstream text;
    text << in.rdbuf();
    std::map<std::string, FileDigest> records;
    ParseManifest(text.str(), records);
    ASSERT_EQ(records.size(), size_t{kFrames});
    for (int f = 0; f < kFrames; ++f) {
        const std::string path = (dir / ("f" + std::to_string(f))).string();
        EXPECT_EQ(records[path], *DigestOfFile(path));
    }
    EXPECT_THROW(ManifestWriter((dir / "no/such/folder").string()),
                 std::runtime_error);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace dmap::cli
