// SPDX-License-Identifier: Apache-2.0
// Starting, calling and pooling image workers.
#include "imageio/worker/client.h"

#include "imageio/image_io.h"
#include "imageio/worker/limits.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

extern char** environ;

namespace dmap::imageio::worker {

namespace {

constexpr const char* kWorkerName = "dmap-imageio-worker";

std::atomic<int32_t> library_threads{0};

bool Executable(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The worker executable: DMAP_IMAGEIO_WORKER where set; else beside the
// program or library this code is linked into, or in libexec/ beside its
// bin/ or lib/; else where it is installed, or built.
std::string FindWorker(std::string& looked) {
    if (const char* env = std::getenv("DMAP_IMAGEIO_WORKER");
        env != nullptr && *env != '\0') {
        looked = env;
        return Executable(env) ? env : std::string();
    }
    std::vector<std::string> places;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&FindWorker), &self) != 0 &&
        self.dli_fname != nullptr) {
        std::error_code ec;
        const std::filesystem::path image =
            std::filesystem::canonical(self.dli_fname, ec);
        if (!ec) {
            places.push_back((image.parent_path() / kWorkerName).string());
            places.push_back(
                (image.parent_path().parent_path() / "libexec" / kWorkerName)
                    .string());
        }
    }
    places.push_back(DMAP_IMAGEIO_WORKER_INSTALLED);
    places.push_back(DMAP_IMAGEIO_WORKER_BUILT);
    for (const std::string& p : places) {
        if (Executable(p)) return p;
        looked += (looked.empty() ? "" : ", ") + p;
    }
    return {};
}

const std::string& WorkerPath(const Subject& subject) {
    static std::string looked;
    static const std::string path = FindWorker(looked);
    if (path.empty()) {
        throw ImageError(subject.prefix + "the image worker " + kWorkerName +
                         " is not installed (looked for " + looked +
                         "; DMAP_IMAGEIO_WORKER names it).");
    }
    return path;
}

// The pool: idle connections of this process.
struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
};

Pool& ThePool() {
    // Never destroyed: a caller may still give a connection back while
    // the process runs its exit; the workers end when their sockets close.
    static Pool* pool = new Pool;
    return *pool;
}

// Idle workers kept for the next reader or writer.
constexpr size_t kMostIdle = 8;

}  // namespace

void SetThreads(int32_t threads) { library_threads = threads; }

int32_t Threads() { return library_threads; }

std::string WorkingDirectory() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

FieldWriter FileRequest(const std::string& path) {
    FieldWriter request;
    request.Str(path);
    request.Str(WorkingDirectory());
    request.I64(CpuSeconds());
    request.I64(MemoryMegabytes());
    request.I64(Threads());
    return request;
}

Connection::Connection(const Subject& subject) : threads_(Threads()) {
    const std::string& path = WorkerPath(subject);
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw ImageError(subject.prefix + "cannot start the image worker (" +
                         std::strerror(errno) + ").");
    }
    // The worker gets its end as descriptor 3, its output on standard
    // error (standard output may be a file dmap writes), no input and
    // nothing else of the caller's open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], kSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kSocketFd + 1);
    // Signals the caller ignores or blocks stay its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(kWorkerName), nullptr};
    const int error = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes,
                                    argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        pid_ = -1;
        throw ImageError(subject.prefix + "cannot start the image worker " +
                         path + " (" + std::strerror(error) + ").");
    }
    socket_ = ends[0];
    owner_ = ::getpid();
}

Connection::~Connection() {
    if (block_ != nullptr) ::munmap(block_, block_size_);
    if (block_fd_ >= 0) ::close(block_fd_);
    if (socket_ >= 0) ::close(socket_);
    // A child process of the caller leaves its parent's worker alone.
    if (pid_ > 0 && owner_ == ::getpid()) {
        // An idle worker ends at the end of its socket; one in the middle
        // of a request is stopped.
        if (broken_) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Connection::usable() const {
    return !broken_ && socket_ >= 0 && owner_ == ::getpid();
}

unsigned char* Connection::Block(size_t bytes, const Subject& subject) {
    if (bytes <= block_size_) return block_;
    constexpr size_t kStep = size_t{1} << 20;
    const size_t size = (bytes + kStep - 1) / kStep * kStep;
    const int fd = ::memfd_create("dmap-imageio-block", MFD_CLOEXEC);
    void* map = MAP_FAILED;
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
        map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw ImageError(subject.prefix +
                         "cannot make the shared memory for its pixels (" +
                         std::strerror(error) + ").");
    }
    if (block_ != nullptr) ::munmap(block_, block_size_);
    if (block_fd_ >= 0) ::close(block_fd_);
    block_ = static_cast<unsigned char*>(map);
    block_fd_ = fd;
    block_size_ = size;
    block_sent_ = false;
    return block_;
}

void Connection::EmptyBlock() {
    // A hole punched in the memory file frees its pages in every mapping
    // of it; should it fail the pages merely stay.
    if (block_fd_ >= 0 && block_size_ > 0) {
        (void)::fallocate(block_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          0, static_cast<off_t>(block_size_));
    }
}

std::string Connection::Call(Kind kind, const std::string& payload,
                             const Subject& subject, bool uses_block, int fd) {
    if (!usable()) {
        throw ImageError(subject.prefix + "its image worker is gone.");
    }
    const bool send_block = uses_block && !block_sent_;
    if (!SendFrame(socket_, kind, payload, send_block ? block_fd_ : fd)) {
        Died(subject, false);
    }
    if (send_block) block_sent_ = true;
    // The worker's CPU limit ends a request that loops; this bounds one
    // that waits on something that never comes.
    const int wait_ms = (CpuSeconds() * 4 + 60) * 1000;
    pollfd p{socket_, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) Died(subject, true);
    Kind reply{};
    std::string answer;
    if (!ReceiveFrame(socket_, reply, answer, nullptr)) Died(subject, false);
    if (reply == Kind::Failed) {
        FieldReader fields(answer);
        const std::string message = fields.Str();
        // The worker ends after a failure that may have left its library
        // in disorder (memory exhausted); it is not used again.
        if (fields.U64() != 0) broken_ = true;
        throw ImageError(message);
    }
    if (reply != Kind::Done && reply != Kind::Header) {
        broken_ = true;
        throw ImageError(subject.prefix +
                         "the image worker answered out of turn.");
    }
    return answer;
}

void Connection::Died(const Subject& subject, bool timed_out) {
    broken_ = true;
    if (pid_ <= 0 || owner_ != ::getpid()) {
        throw ImageError(subject.prefix + "the image worker is gone.");
    }
    if (timed_out) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::string what;
    if (timed_out) {
        what = "the image library did not finish " +
               std::string(subject.doing) + " within " +
               std::to_string(CpuSeconds() * 4 + 60) + " s and was stopped.";
    } else if (got > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
        what = "the image library did not finish " +
               std::string(subject.doing) + " within " +
               std::to_string(CpuSeconds()) +
               " s of processor time and was stopped (the file is likely "
               "damaged; DMAP_IMAGEIO_CPU_SECONDS raises the limit).";
    } else if (got > 0 && WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        what = "the image library crashed " + std::string(subject.doing) +
               " (signal " + std::to_string(sig) +
               (name != nullptr ? std::string(", ") + name : std::string()) +
               ").";
    } else if (got > 0 && WIFEXITED(status)) {
        what = "the image library ended its process " +
               std::string(subject.doing) + " (exit status " +
               std::to_string(WEXITSTATUS(status)) + ").";
    } else {
        what = "the image worker stopped " + std::string(subject.doing) + ".";
    }
    throw ImageError(subject.prefix + what);
}

void Prestart(size_t count) {
    Pool& pool = ThePool();
    size_t idle = 0;
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        for (const std::unique_ptr<Connection>& c : pool.idle)
            idle += c->usable() ? 1 : 0;
    }
    std::vector<std::unique_ptr<Connection>> started;
    const Subject subject{"", "starting"};
    for (size_t n = idle; n < std::min(count, kMostIdle); ++n) {
        try {
            started.push_back(std::make_unique<Connection>(subject));
        } catch (const ImageError&) {
            // The first read or write that needs a worker says why.
            break;
        }
    }
    const std::lock_guard<std::mutex> lock(pool.mutex);
    for (std::unique_ptr<Connection>& c : started)
        pool.idle.push_back(std::move(c));
}

Lease::Lease(const Subject& subject) {
    Pool& pool = ThePool();
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        std::vector<std::unique_ptr<Connection>>& idle = pool.idle;
        idle.erase(std::remove_if(idle.begin(), idle.end(),
                                  [](const std::unique_ptr<Connection>& c) {
                                      return !c->usable();
                                  }),
                   idle.end());
        // The one given back last of those started for this many threads.
        for (size_t i = idle.size(); i-- > 0;) {
            if (idle[i]->threads() == Threads()) {
                connection_ = std::move(idle[i]);
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }
    connection_ = std::make_unique<Connection>(subject);
}

Lease::~Lease() {
    if (!connection_ || !connection_->usable()) return;
    connection_->EmptyBlock();
    Pool& pool = ThePool();
    const std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.idle.size() < kMostIdle)
        pool.idle.push_back(std::move(connection_));
}

}  // namespace dmap::imageio::worker
