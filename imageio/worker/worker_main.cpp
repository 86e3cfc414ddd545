// SPDX-License-Identifier: Apache-2.0
// dmap-imageio-worker: the process in which the image library decodes and
// encodes files for dmap, the preview and the Python module, so that
// whatever a damaged file makes the library do ends here and reaches the
// caller as a failure to report. It serves requests on descriptor 3 until
// the caller closes its end, under limits on its processor time per
// request, its memory and its open files.
#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"
#include "imageio/library_header.h"
#include "imageio/library_reader.h"
#include "imageio/library_threads.h"
#include "imageio/library_writer.h"
#include "imageio/worker/limits.h"
#include "imageio/worker/protocol.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

namespace OIIO = OIIO_NAMESPACE;
using namespace dmap::imageio;
using namespace dmap::imageio::worker;

// The sanitizers reserve terabytes of address space for their shadow, so
// their builds leave the address space unlimited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

// In sanitizer builds, a signal the library raises ends the worker as it
// would elsewhere, so that the caller reports the same signal; the
// sanitizer would catch it and exit with a report of its own.
extern "C" __attribute__((visibility("default"))) const char*
__asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
           "handle_abort=0";
}

extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
           "handle_abort=0";
}

namespace {

void SetLimit(int resource, rlim_t soft) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max)
        soft = limit.rlim_max;
    limit.rlim_cur = soft;
    ::setrlimit(resource, &limit);
}

// The processor time spent so far, in whole seconds rounded up.
rlim_t CpuUsed() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                               1);
}

class Worker {
public:
    void Serve();

private:
    void Handle(Kind kind, const std::string& payload, int fd);
    void Reply(Kind kind, const std::string& payload = {}) {
        if (!SendFrame(kSocketFd, kind, payload)) std::_Exit(0);
    }
    void ReplyFailed(const std::string& message, bool ending) {
        FieldWriter w;
        w.Str(message);
        w.U64(ending ? 1 : 0);
        Reply(Kind::Failed, w.bytes());
    }
    void TakeBlock(int fd, uint64_t size);
    void Settle(FieldReader& r);
    void LimitCpu();
    unsigned char* BlockFor(uint64_t bytes);

    std::unique_ptr<LibraryReader> reader_;
    std::unique_ptr<LibraryWriter> writer_;
    std::string prefix_;  // "Cannot read \"x\": " for the request's file
    void* block_ = nullptr;
    uint64_t block_size_ = 0;
    int cpu_seconds_ = 120;
    int64_t memory_mb_ = 8192;
    int threads_ = -1;
};

void Worker::TakeBlock(int fd, uint64_t size) {
    if (fd < 0) return;
    if (block_ != nullptr) ::munmap(block_, block_size_);
    block_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (block_ == MAP_FAILED) {
        block_ = nullptr;
        block_size_ = 0;
        return;
    }
    block_size_ = size;
}

unsigned char* Worker::BlockFor(uint64_t bytes) {
    if (block_ == nullptr || bytes > block_size_) {
        throw ImageError(prefix_ +
                         "the image worker has no room for its "
                         "pixels.");
    }
    return static_cast<unsigned char*>(block_);
}

// The working directory, limits and threads a request to open a file
// carries: the worker resolves names and spends as its caller asks.
void Worker::Settle(FieldReader& r) {
    const std::string cwd = r.Str();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        throw ImageError(prefix_ + "its folder " + cwd + " cannot be entered.");
    }
    // The limit this request carries, not the one an earlier caller set.
    cpu_seconds_ = static_cast<int>(r.I64());
    LimitCpu();
    memory_mb_ = r.I64();
    const auto threads = static_cast<int>(r.I64());
    if (threads != threads_) {
        SizeLibraryPools(threads);
        threads_ = threads;
    }
    if (!kSanitized) SetLimit(RLIMIT_AS, static_cast<rlim_t>(memory_mb_) << 20);
}

void Worker::Handle(Kind kind, const std::string& payload, int fd) {
    FieldReader r(payload);
    switch (kind) {
        case Kind::Open: {
            writer_.reset();
            reader_.reset();
            const std::string path = r.Str();
            prefix_ = "Cannot read " + Quoted(path) + ": ";
            Settle(r);
            const auto part = static_cast<int32_t>(r.I64());
            reader_ = std::make_unique<LibraryReader>(path, part);
            FieldWriter w;
            w.U64(static_cast<uint64_t>(reader_->format()));
            w.U64(reader_->parts().size());
            for (const LibraryReader::Part& p : reader_->parts()) {
                w.Str(p.name);
                w.U64(p.channels.size());
                for (const auto& [name, type] : p.channels) {
                    w.Str(name);
                    w.U64(type.basetype);
                }
            }
            w.I64(reader_->mip_levels());
            // What callers take from the header, as the library reads it.
            const OIIO::ImageSpec& header = reader_->header();
            w.I64(header.get_int_attribute("oiio:UnassociatedAlpha", 0));
            w.F64(header.get_float_attribute("PixelAspectRatio", 0.0f));
            w.I64(header.get_int_attribute("oiio:BitsPerSample", 0));
            w.U64(header.scanline_bytes(true));
            w.Header(CallerHeader(header));
            Reply(Kind::Header, w.bytes());
            return;
        }
        case Kind::Read: {
            const auto y0 = static_cast<int32_t>(r.I64());
            const auto y1 = static_cast<int32_t>(r.I64());
            const auto channel_end = static_cast<int32_t>(r.I64());
            const OIIO::TypeDesc type(
                static_cast<OIIO::TypeDesc::BASETYPE>(r.U64()));
            TakeBlock(fd, r.U64());
            if (!reader_) throw ImageError(prefix_ + "no file is open.");
            const uint64_t bytes = uint64_t(reader_->header().width) *
                                   uint64_t(y1 > y0 ? y1 - y0 : 0) *
                                   uint64_t(channel_end > 0 ? channel_end : 0) *
                                   type.size();
            reader_->ReadRows(y0, y1, channel_end, type, BlockFor(bytes));
            Reply(Kind::Done);
            return;
        }
        case Kind::CloseInput:
            reader_.reset();
            Reply(Kind::Done);
            return;
        case Kind::Create: {
            reader_.reset();
            writer_.reset();
            LibraryWriter::Target target;
            target.shown_path = r.Str();
            prefix_ = "Cannot write " + Quoted(target.shown_path) + ": ";
            target.temp_fd = fd;
            if (fd < 0) throw ImageError(prefix_ + "no file to write into.");
            Settle(r);
            target.temp_path = r.Str();
            target.library_name = r.Str();
            target.proxied = r.U64() != 0;
            // The caller's limit on file sizes holds for what it has
            // written here; a write beyond it fails rather than ending
            // the process.
            SetLimit(RLIMIT_FSIZE, static_cast<rlim_t>(r.U64()));
            // Bounded as the headers that follow must fit the payload.
            const uint64_t count = r.U64();
            if (count > payload.size())
                throw ImageError(prefix_ +
                                 "the parts to write are "
                                 "malformed.");
            std::vector<LibraryWriter::Part> parts;
            for (uint64_t n = 0; n < count; ++n) {
                LibraryWriter::Part part;
                part.header = LibraryHeader(r.Header());
                part.exact = r.U64() != 0;
                part.mip = r.U64() != 0;
                parts.push_back(std::move(part));
            }
            writer_ = std::make_unique<LibraryWriter>(target, std::move(parts));
            Reply(Kind::Done);
            return;
        }
        case Kind::Write: {
            const auto part = static_cast<int32_t>(r.I64());
            const auto y0 = static_cast<int32_t>(r.I64());
            const auto y1 = static_cast<int32_t>(r.I64());
            const OIIO::TypeDesc type(
                static_cast<OIIO::TypeDesc::BASETYPE>(r.U64()));
            const uint64_t bytes = r.U64();
            TakeBlock(fd, r.U64());
            if (!writer_) throw ImageError(prefix_ + "no file is open.");
            writer_->WriteRows(part, y0, y1, type, BlockFor(bytes));
            Reply(Kind::Done);
            return;
        }
        case Kind::Finish: {
            if (!writer_) throw ImageError(prefix_ + "no file is open.");
            std::unique_ptr<LibraryWriter> writer = std::move(writer_);
            writer->Finish();
            Reply(Kind::Done);
            return;
        }
        default:
            throw ImageError(prefix_ +
                             "the image worker got a request it "
                             "does not know.");
    }
}

// Each request may spend its own share of processor time from now; past
// it the kernel ends the process with SIGXCPU. Only the soft limit moves:
// a process that is not privileged may never raise its hard limit again,
// so a hard limit lowered for one request would end a worker that serves
// many in turn. One that ignores SIGXCPU is stopped by the caller's wait.
void Worker::LimitCpu() {
    rlimit cpu{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return;
    const rlim_t soft = CpuUsed() + static_cast<rlim_t>(cpu_seconds_);
    cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY || soft < cpu.rlim_max
                       ? soft
                       : cpu.rlim_max;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

void Worker::Serve() {
    for (;;) {
        Kind kind{};
        std::string payload;
        int fd = -1;
        if (!ReceiveFrame(kSocketFd, kind, payload, &fd)) return;
        LimitCpu();
        try {
            Handle(kind, payload, fd);
        } catch (const ImageError& e) {
            if (kind == Kind::Create || kind == Kind::Write ||
                kind == Kind::Finish) {
                writer_.reset();
            }
            ReplyFailed(e.what(), false);
        } catch (const std::bad_alloc&) {
            ReplyFailed(prefix_ + "the image library ran out of the " +
                            std::to_string(memory_mb_) +
                            " MiB of memory it may use (the file is likely "
                            "damaged; DMAP_IMAGEIO_MEMORY_MB raises the "
                            "limit).",
                        true);
            std::_Exit(3);
        } catch (const std::exception& e) {
            ReplyFailed(
                prefix_ + "the image library failed (" + e.what() + ").", true);
            std::_Exit(3);
        }
    }
}

}  // namespace

int main() {
    // No core files of a library's crash; the caller reports it.
    SetLimit(RLIMIT_CORE, 0);
    SetLimit(RLIMIT_NOFILE, 256);
    // A caller's interrupt ends the caller, whose closed socket ends this.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // A file beyond the size limit fails its write instead.
    ::signal(SIGXFSZ, SIG_IGN);
    Worker().Serve();
    return 0;
}
