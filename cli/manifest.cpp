// SPDX-License-Identifier: Apache-2.0
// Frame manifests: SHA-256 through OpenSSL's EVP interface, lines appended
// with one write(2) each.
#include "cli/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace dmap::cli {

namespace {

// Closes the descriptor on whichever return DigestOfFile takes; a failed open leaves a negative
// fd, which is left alone.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Frees the digest context on every return. Allocation may yield null, so DigestOfFile tests ctx
// before using it, while EVP_MD_CTX_free accepts null.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Writes the high half of each byte first, so 0x0A becomes "0a". The 32 bytes of a SHA-256 make
// the 64 characters that IsHexDigest demands.
std::string Hex(const unsigned char* bytes, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Accepts lowercase only, as Hex writes it, so equal digests are also equal as strings.
bool IsHexDigest(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::optional<FileDigest> DigestOfFile(const std::string& path) {
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    DigestContext digest;
    if (digest.ctx == nullptr ||
        EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    // Large reads, so that a network filesystem streams at its speed.
    std::vector<unsigned char> buffer(size_t{1} << 20);
    FileDigest result;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any data arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(digest.ctx, buffer.data(),
                             static_cast<size_t>(n)) != 1) {
            return std::nullopt;
        }
        // The size is summed from the bytes hashed instead of asked of the filesystem, so size and
        // hash describe the same data even if the file is growing. An empty file gives size 0 and
        // the hash of no bytes.
        result.size += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_size = 0;
    if (EVP_DigestFinal_ex(digest.ctx, md, &md_size) != 1) return std::nullopt;
    result.sha256 = Hex(md, md_size);
    return result;
}

std::string FormatManifestLine(const std::string& path,
                               const FileDigest& digest) {
    return digest.sha256 + ' ' + std::to_string(digest.size) + ' ' + path +
           '\n';
}

void ParseManifest(const std::string& text,
                   std::map<std::string, FileDigest>& records) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // the line being written
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Only the first two spaces separate fields, so a path may itself hold spaces. A line with
        // an empty path is skipped.
        const size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        const size_t b = line.find(' ', a + 1);
        if (b == std::string_view::npos || b + 1 >= line.size()) continue;
        FileDigest digest;
        const std::string_view size = line.substr(a + 1, b - a - 1);
        const auto [ptr, ec] = std::from_chars(
            size.data(), size.data() + size.size(), digest.size);
        // The whole size field must be a number: "12x" parses as 12 but leaves ptr short of the
        // end, so the line is skipped. One bad line does not stop those after it.
        if (!IsHexDigest(line.substr(0, a)) || ec != std::errc() ||
            ptr != size.data() + size.size() || digest.size < 0) {
            continue;
        }
        digest.sha256 = std::string(line.substr(0, a));
        // Records already in the map stay unless this text names the same path, so calls for
        // several manifests add up, with later calls winning.
        records[std::string(line.substr(b + 1))] = digest;
    }
}

// Opens without truncating, so lines from an earlier run are kept and new ones follow them.
ManifestWriter::ManifestWriter(const std::string& path)
    : path_(path),
      fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)) {
    if (fd_ < 0) {
        throw std::runtime_error("Cannot open the manifest \"" + path +
                                 "\": " + std::strerror(errno) + ".");
    }
}

// The constructor throws when the open fails, so a destroyed writer always holds an open
// descriptor.
ManifestWriter::~ManifestWriter() { ::close(fd_); }

void ManifestWriter::Record(const std::string& output) {
    // The file is read and hashed before the lock is taken, so threads can hash large frames at
    // once and wait for each other only during the short write.
    const std::optional<FileDigest> digest = DigestOfFile(output);
    if (!digest) {
        throw std::runtime_error(
            "Cannot read \"" + output +
            "\" back for the manifest: " + std::strerror(errno) + ".");
    }
    const std::string line = FormatManifestLine(output, *digest);
    const std::lock_guard<std::mutex> lock(mutex_);
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // A short write counts as failure too and is not continued, because a second write would break
    // the rule of one write per line.
    if (n != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error(
            "Cannot write the manifest \"" + path_ + "\": " +
            (n < 0 ? std::strerror(errno) : "the disk took part of a line") +
            ".");
    }
}

}  // namespace dmap::cli
