// SPDX-License-Identifier: Apache-2.0
// Temporary output files: exclusive creation beside the destination, the
// list of those alive in this process, and the removal of those left by
// processes that are gone.
#include "imageio/temporary_file.h"

#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

namespace dmap::imageio {

namespace {

[[noreturn]] void FailWrite(const std::string& path, const std::string& why) {
    throw ImageError("Cannot write " + Quoted(path) + ": " + why);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// The temporaries alive in this process, and the folders already cleared
// of stale ones. One lock guards both, and every rename into place, so
// that AbandonTemporaries sees each file either still temporary or
// already renamed.
struct Registry {
    std::mutex mutex;
    std::set<std::string> live;
    std::set<std::string> cleared;
};

Registry& TheRegistry() {
    // Never destroyed: a signal may abandon temporaries while the process
    // runs its exit.
    static Registry* registry = new Registry;
    return *registry;
}

// The host's name as a file-name part: letters, digits and dashes.
std::string HostPart() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "host";
    }
    std::string part;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                        (*c >= '0' && *c <= '9') || *c == '-';
        part += ok ? *c : '-';
    }
    return part;
}

// The process id of a temporary's name ".NAME.HOST.PID.N.tmp.EXT" written
// on this host, or 0 when it is not such a name.
pid_t StalePid(std::string_view name, const std::string& host) {
    constexpr std::string_view kMark = ".tmp";
    const size_t mark = name.rfind(kMark);
    if (name.empty() || name.front() != '.' || mark == std::string_view::npos) {
        return 0;
    }
    const std::string_view extension = name.substr(mark + kMark.size());
    if (!extension.empty() && (extension.front() != '.' ||
                               extension.find('.', 1) != extension.npos)) {
        return 0;
    }
    name = name.substr(0, mark);
    const size_t counter = name.rfind('.');
    if (counter == std::string_view::npos) return 0;
    const size_t pid_dot = name.rfind('.', counter - 1);
    if (pid_dot == std::string_view::npos || pid_dot < host.size() + 1) {
        return 0;
    }
    const std::string_view host_part =
        name.substr(pid_dot - host.size(), host.size());
    if (host_part != host || name[pid_dot - host.size() - 1] != '.') return 0;
    const std::string_view digits =
        name.substr(pid_dot + 1, counter - pid_dot - 1);
    int64_t pid = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
        pid > INT32_MAX) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// Removes, once per folder and process, the temporaries of this host whose
// process no longer runs: regular files of this user only.
void ClearStale(const std::string& folder, const std::string& host) {
    Registry& r = TheRegistry();
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.cleared.insert(folder).second) return;
    }
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = StalePid(entry->d_name, host);
        if (pid == 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// The destination's name as the start of its temporary's, cut (at a
// character's start) so that the temporary's whole name, extra bytes
// more, fits the folder's limit on names: a destination name of up to
// that limit then has a temporary beside it too.
std::string FittedStem(const std::string& name, const std::string& folder,
                       size_t extra) {
    long limit =
        ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    const size_t room = static_cast<size_t>(limit) > extra
                            ? static_cast<size_t>(limit) - extra
                            : 0;
    if (name.size() <= room) return name;
    size_t cut = room;
    // UTF-8 continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

}  // namespace

void AbandonTemporaries() {
    Registry& r = TheRegistry();
    // Held for good: no temporary is renamed into place after this.
    r.mutex.lock();
    for (const std::string& path : r.live) ::unlink(path.c_str());
    r.live.clear();
}

TemporaryFile::TemporaryFile(const std::string& destination)
    : destination_(destination) {
    namespace fs = std::filesystem;
    static std::atomic<uint64_t> counter{0};
    static const std::string host = HostPart();
    const fs::path dest(destination);
    const std::string folder = dest.parent_path().string();
    ClearStale(folder, host);
    Registry& r = TheRegistry();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The extension last as well: some writers choose their variant
        // by it (PFM among PNM, JPEG 2000 codestreams).
        // Appended piece by piece: GCC 12's restrict warning trips on the
        // temporaries of a chain of + at -O3.
        std::string suffix = ".";
        suffix += host;
        suffix += '.';
        suffix += std::to_string(::getpid());
        suffix += '.';
        suffix += std::to_string(counter.fetch_add(1));
        suffix += ".tmp";
        suffix += dest.extension().string();
        std::string name = ".";
        name += FittedStem(dest.filename().string(), folder, suffix.size() + 1);
        name += suffix;
        path_ = (dest.parent_path() / name).string();
        const std::lock_guard<std::mutex> lock(r.mutex);
        // 0666 lets the process's umask decide, as for any new file.
        const int fd =
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file_ = ::fdopen(fd, "w+b");
            if (file_ == nullptr) {
                const int error = errno;
                ::close(fd);
                ::unlink(path_.c_str());
                FailWrite(destination_, ErrnoText(error) + ".");
            }
            r.live.insert(path_);
            return;
        }
        if (errno != EEXIST) {
            FailWrite(destination_, "cannot create a file in its directory (" +
                                        ErrnoText(errno) + ").");
        }
    }
    FailWrite(destination_, "cannot find a free temporary name.");
}

TemporaryFile::~TemporaryFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (committed_) return;
    Registry& r = TheRegistry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(path_) > 0) ::unlink(path_.c_str());
}

void TemporaryFile::Commit(int write_error) {
    FILE* f = file_;
    file_ = nullptr;
    int error = write_error;
    if (error == 0 && std::ferror(f) != 0) error = EIO;
    if (error == 0 && std::fflush(f) != 0) error = errno;
    struct stat old {};
    if (error == 0 && ::stat(destination_.c_str(), &old) == 0) {
        // The replacement keeps the mode of the file it replaces; root
        // also keeps its owner, as writing into it would.
        if (::fchmod(::fileno(f), old.st_mode & 07777) != 0) error = errno;
        if (::geteuid() == 0) {
            [[maybe_unused]] const int kept =
                ::fchown(::fileno(f), old.st_uid, old.st_gid);
        }
    }
    if (error == 0 && ::fdatasync(::fileno(f)) != 0) error = errno;
    if (std::fclose(f) != 0 && error == 0) error = errno;
    if (error != 0) {
        FailWrite(destination_,
                  "the data could not be written (" + ErrnoText(error) + ").");
    }
    Registry& r = TheRegistry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    if (std::rename(path_.c_str(), destination_.c_str()) != 0) {
        FailWrite(destination_, ErrnoText(errno) + ".");
    }
    r.live.erase(path_);
    committed_ = true;
}

}  // namespace dmap::imageio
