// SPDX-License-Identifier: Apache-2.0
// Host images: padded worlds of one depth, depth conversion and the box
// filter that reduces a layer for a downsampled render.
#include "minihost/bytes.h"
#include "minihost/detail.h"
#include "minihost/host.h"
#include "minihost/parallel.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace minihost {

using detail::WorldInfo;
using dmap::PixelTraits;

Error::Error(const std::string& message, ErrorCode code)
    : std::runtime_error(message), code_(code) {}

Cancelled::Cancelled(const std::string& frame)
    : Error("The render of " + frame + " was cancelled.") {}

namespace detail {

uint32_t FormatCode(Depth depth, bool alternate) {
    switch (depth) {
        case Depth::k8: return PixelFormat_ARGB32;
        case Depth::k16:
            return alternate ? PixelFormat_ARGB64_Alt : PixelFormat_ARGB64;
        case Depth::kFloat:
            return alternate ? PixelFormat_ARGB128_Alt : PixelFormat_ARGB128;
    }
    return 0;
}

}  // namespace detail

// ------------------------------------------------------------------ Image

namespace {

// Large pixel buffers are kept for reuse when their image goes. glibc
// hands out buffers of this size as fresh mappings and returns them to the
// system on free, so every frame of a sequence would fault in every page of
// its output again; a kept buffer of the same size is cleared in place
// instead. At most kPooledBuffers are kept, so what stays allocated between
// renders is a few frames at most.
constexpr std::size_t kPooledBytes = std::size_t{1} << 20;
constexpr std::size_t kPooledBuffers = 4;
constexpr std::size_t kClearPiece = std::size_t{256} << 10;

class BufferPool {
public:
    // A cleared buffer of size bytes, or null when memory runs out.
    void* Take(std::size_t size) {
        if (size >= kPooledBytes) {
            void* kept = nullptr;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                    if (it->second == size) {
                        kept = it->first;
                        kept_.erase(it);
                        break;
                    }
                }
            }
            if (kept != nullptr) {
                Clear(static_cast<unsigned char*>(kept), size);
                return kept;
            }
        }
        return std::calloc(size, 1);
    }

    void Give(void* buffer, std::size_t size) {
        if (buffer == nullptr) return;
        if (size >= kPooledBytes) {
            const std::lock_guard<std::mutex> lock(mutex_);
            kept_.emplace_back(buffer, size);
            if (kept_.size() <= kPooledBuffers) return;
            // The oldest goes back to the system.
            buffer = kept_.front().first;
            kept_.erase(kept_.begin());
        }
        std::free(buffer);
    }

    void ReleaseAll() {
        std::vector<std::pair<void*, std::size_t>> kept;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            kept.swap(kept_);
        }
        for (const auto& k : kept) std::free(k.first);
    }

private:
    // Cleared in pieces on the calling arena's threads, isolated as the
    // pixel iteration is. The pieces are small enough that every thread
    // gets several, so that none is left with one more than the others
    // while they wait; a frame's worth is streamed past the caches.
    static void Clear(unsigned char* bytes, std::size_t size) {
        const std::size_t pieces = (size + kClearPiece - 1) / kClearPiece;
        const bool stream = detail::Streams(size);
        detail::Isolated([&] {
            detail::ParallelFor(
                tbb::blocked_range<std::size_t>(0, pieces),
                [&](const tbb::blocked_range<std::size_t>& range) {
                    for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const std::size_t at = i * kClearPiece;
                        detail::ZeroBytes(bytes + at,
                                          std::min(kClearPiece, size - at),
                                          stream);
                    }
                    if (stream) detail::EndStreaming();
                });
        });
    }

    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> kept_;
};

// Never destroyed, so images that outlive static destruction can still
// give their buffers back.
BufferPool& Pool() {
    static BufferPool* const pool = new BufferPool();
    return *pool;
}

struct PoolDeleter {
    std::size_t size = 0;
    void operator()(void* p) const { Pool().Give(p, size); }
};

// Row padding beyond this gains nothing and would only risk overflow.
constexpr int32_t kMaxRowPadding = 4096;

}  // namespace

void ReleaseKeptBuffers() { Pool().ReleaseAll(); }

struct Image::State {
    PixelWorld world{};
    WorldInfo info{};
    std::unique_ptr<void, PoolDeleter> buffer;
};

Image::Image() : Image(Depth::k8, 0, 0) {}

Image::Image(Depth depth, int32_t width, int32_t height,
             const ImageOptions& options) {
    if (width < 0 || height < 0) {
        throw Error("An image cannot be " + std::to_string(width) + " x " +
                    std::to_string(height) +
                    " pixels: sizes are not negative.");
    }
    if (width > kMaxExtent || height > kMaxExtent) {
        throw Error("An image of " + std::to_string(width) + " x " +
                    std::to_string(height) +
                    " pixels is too large: positions reach the effect as "
                    "16.16 fixed point, so at most " +
                    std::to_string(kMaxExtent) +
                    " pixels wide and high can be addressed.");
    }
    const int32_t padding =
        std::clamp(options.row_padding, int32_t{1}, kMaxRowPadding);
    // At most 32767 × 16 + 4096 + 15 bytes: far inside int32_t.
    const int32_t row_bytes =
        (width * PixelSize(depth) + padding + 15) / 16 * 16;
    const std::size_t size =
        static_cast<std::size_t>(row_bytes) * static_cast<std::size_t>(height);

    auto state = std::make_unique<State>();
    const std::size_t allocated = std::max<std::size_t>(size, 16);
    state->buffer = std::unique_ptr<void, PoolDeleter>(Pool().Take(allocated),
                                                       PoolDeleter{allocated});
    if (!state->buffer) {
        throw Error("Out of memory for an image of " + std::to_string(width) +
                        " x " + std::to_string(height) + " " +
                        DepthName(depth) + " pixels.",
                    Err_OutOfMemory);
    }
    state->info.depth = depth;
    state->info.format = detail::FormatCode(depth, options.alternate_format);
    state->world.data = state->buffer.get();
    state->world.row_bytes = row_bytes;
    state->world.width = width;
    state->world.height = height;
    state->world.origin_x = options.origin_x;
    state->world.origin_y = options.origin_y;
    state->world.host_private = &state->info;
    state_ = std::move(state);
}

Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;

const Image::State& Image::state() const {
    if (state_) return *state_;
    // Built on first use and never destroyed, so it outlives every image.
    static const State* const empty = [] {
        auto* s = new State();
        s->world.host_private = &s->info;
        s->world.row_bytes = 16;
        return s;
    }();
    return *empty;
}

Image Image::Clone() const {
    ImageOptions options;
    options.origin_x = origin_x();
    options.origin_y = origin_y();
    options.alternate_format =
        pixel_format() != detail::FormatCode(depth(), false);
    Image copy(depth(), width(), height(), options);
    const std::size_t bytes =
        static_cast<std::size_t>(width()) * PixelSize(depth());
    for (int32_t y = 0; y < height(); ++y) {
        std::memcpy(copy.row(y), row(y), bytes);
    }
    return copy;
}

Depth Image::depth() const { return state().info.depth; }
int32_t Image::width() const { return state().world.width; }
int32_t Image::height() const { return state().world.height; }
int32_t Image::row_bytes() const { return state().world.row_bytes; }
int32_t Image::origin_x() const { return state().world.origin_x; }
int32_t Image::origin_y() const { return state().world.origin_y; }
uint32_t Image::pixel_format() const { return state().info.format; }

void Image::set_origin(int32_t x, int32_t y) {
    if (!state_) return;
    state_->world.origin_x = x;
    state_->world.origin_y = y;
}

Rect Image::bounds() const {
    // Origins plus sizes stay inside int32_t for any origin a layer has;
    // the sum is formed in 64 bits and limited, never wrapped.
    auto end = [](int32_t origin, int32_t size) {
        const int64_t e = static_cast<int64_t>(origin) + size;
        return static_cast<int32_t>(
            std::min<int64_t>(e, std::numeric_limits<int32_t>::max()));
    };
    return Rect{origin_x(), origin_y(), end(origin_x(), width()),
                end(origin_y(), height())};
}

PixelWorld* Image::world() { return state_ ? &state_->world : nullptr; }
const PixelWorld* Image::world() const { return &state().world; }

void* Image::row(int32_t y) {
    return state_ ? dmap::RowAddress(state_->world, y) : nullptr;
}

const void* Image::row(int32_t y) const {
    return dmap::RowAddress(state().world, y);
}

bool Image::SamePixels(const Image& other) const {
    if (depth() != other.depth() || width() != other.width() ||
        height() != other.height() || origin_x() != other.origin_x() ||
        origin_y() != other.origin_y()) {
        return false;
    }
    const std::size_t bytes =
        static_cast<std::size_t>(width()) * PixelSize(depth());
    for (int32_t y = 0; y < height(); ++y) {
        if (std::memcmp(row(y), other.row(y), bytes) != 0) return false;
    }
    return true;
}

// ------------------------------------------------------ depth conversion

namespace {

// Straight colour in 0..1 (float: as it stands) from one channel.
template <class P>
double Normalized(typename PixelTraits<P>::Channel c) {
    if constexpr (std::is_floating_point_v<typename PixelTraits<P>::Channel>) {
        return c;
    } else {
        return static_cast<double>(c) / PixelTraits<P>::kFull;
    }
}

// The channel nearest v × full, limited to 0..full; NaN gives 0.
template <class P>
typename PixelTraits<P>::Channel Quantized(double v) {
    using Channel = typename PixelTraits<P>::Channel;
    if constexpr (std::is_floating_point_v<Channel>) {
        return static_cast<float>(v);
    } else {
        if (!(v > 0.0)) return 0;
        if (v >= 1.0) return static_cast<Channel>(PixelTraits<P>::kFull);
        return static_cast<Channel>(v * PixelTraits<P>::kFull + 0.5);
    }
}

template <class From, class To>
typename PixelTraits<To>::Channel ConvertChannel(
    typename PixelTraits<From>::Channel c) {
    using FromChannel = typename PixelTraits<From>::Channel;
    using ToChannel = typename PixelTraits<To>::Channel;
    if constexpr (!std::is_floating_point_v<FromChannel> &&
                  !std::is_floating_point_v<ToChannel>) {
        // Integer to integer, rounding to nearest with halves up:
        // c × to_full / from_full + 1/2. At most 65535 × 32768 × 2 +
        // 255, inside uint64_t.
        constexpr uint64_t kFrom = PixelTraits<From>::kFull;
        constexpr uint64_t kTo = PixelTraits<To>::kFull;
        const uint64_t limited = std::min<uint64_t>(c, kFrom);
        return static_cast<ToChannel>((limited * kTo * 2 + kFrom) /
                                      (kFrom * 2));
    } else {
        return Quantized<To>(Normalized<From>(c));
    }
}

template <class From, class To>
void ConvertPixels(const Image& src, Image& dst) {
    for (int32_t y = 0; y < src.height(); ++y) {
        const From* in = static_cast<const From*>(src.row(y));
        To* out = static_cast<To*>(dst.row(y));
        for (int32_t x = 0; x < src.width(); ++x) {
            out[x].alpha = ConvertChannel<From, To>(in[x].alpha);
            out[x].red = ConvertChannel<From, To>(in[x].red);
            out[x].green = ConvertChannel<From, To>(in[x].green);
            out[x].blue = ConvertChannel<From, To>(in[x].blue);
        }
    }
}

template <class From>
void ConvertFrom(const Image& src, Image& dst) {
    VisitDepth(dst.depth(), [&]<class To>(std::type_identity<To>) {
        ConvertPixels<From, To>(src, dst);
    });
}

}  // namespace

Image ConvertDepth(const Image& image, Depth depth) {
    if (image.depth() == depth) return image.Clone();
    ImageOptions options;
    options.origin_x = image.origin_x();
    options.origin_y = image.origin_y();
    Image out(depth, image.width(), image.height(), options);
    VisitDepth(image.depth(), [&]<class From>(std::type_identity<From>) {
        ConvertFrom<From>(image, out);
    });
    return out;
}

// ------------------------------------------------------------ downsampling

namespace {

// One reduced column (or row): the source pixels it covers and how much of
// each, in source pixels.
struct Span {
    int32_t first = 0;
    std::vector<double> weights;
};

// Reduced pixel i covers [i × den / num, (i + 1) × den / num) of the
// source, cut at the source's end. Exact in int64_t: sizes are at most
// 32767 and den fits 32 bits.
std::vector<Span> Spans(int32_t size, int32_t reduced, int64_t num,
                        int64_t den) {
    std::vector<Span> spans(static_cast<std::size_t>(reduced));
    for (int32_t i = 0; i < reduced; ++i) {
        const int64_t lo = i * den;  // in units of 1/num source pixel
        const int64_t hi = std::min<int64_t>((i + 1) * den, size * num);
        Span& span = spans[static_cast<std::size_t>(i)];
        span.first = static_cast<int32_t>(lo / num);
        for (int64_t s = span.first; s * num < hi; ++s) {
            const int64_t a = std::max(lo, s * num);
            const int64_t b = std::min(hi, (s + 1) * num);
            span.weights.push_back(static_cast<double>(b - a) /
                                   static_cast<double>(num));
        }
    }
    return spans;
}

// Sums of premultiplied colour: alpha, red × alpha, ... and the area.
struct Accum {
    double a = 0, r = 0, g = 0, b = 0, area = 0;
};

template <class P>
void DownsamplePixels(const Image& src, Image& dst, const Ratio& sx,
                      const Ratio& sy) {
    const std::vector<Span> columns =
        Spans(src.width(), dst.width(), sx.num, sx.den);
    const std::vector<Span> rows =
        Spans(src.height(), dst.height(), sy.num, sy.den);
    detail::ParallelFor(
        tbb::blocked_range<int32_t>(0, dst.height()),
        [&](const tbb::blocked_range<int32_t>& range) {
            std::vector<Accum> line(static_cast<std::size_t>(dst.width()));
            for (int32_t y = range.begin(); y != range.end(); ++y) {
                std::fill(line.begin(), line.end(), Accum{});
                const Span& vspan = rows[static_cast<std::size_t>(y)];
                for (std::size_t j = 0; j < vspan.weights.size(); ++j) {
                    const P* in = static_cast<const P*>(
                        src.row(vspan.first + static_cast<int32_t>(j)));
                    const double wy = vspan.weights[j];
                    for (int32_t x = 0; x < dst.width(); ++x) {
                        const Span& hspan =
                            columns[static_cast<std::size_t>(x)];
                        Accum& acc = line[static_cast<std::size_t>(x)];
                        for (std::size_t i = 0; i < hspan.weights.size(); ++i) {
                            const P& p =
                                in[hspan.first + static_cast<int32_t>(i)];
                            const double w = wy * hspan.weights[i];
                            const double a = Normalized<P>(p.alpha) * w;
                            acc.a += a;
                            acc.r += Normalized<P>(p.red) * a;
                            acc.g += Normalized<P>(p.green) * a;
                            acc.b += Normalized<P>(p.blue) * a;
                            acc.area += w;
                        }
                    }
                }
                P* out = static_cast<P*>(dst.row(y));
                for (int32_t x = 0; x < dst.width(); ++x) {
                    const Accum& acc = line[static_cast<std::size_t>(x)];
                    P p{};
                    if (acc.area > 0.0) {
                        p.alpha = Quantized<P>(acc.a / acc.area);
                        if (acc.a != 0.0) {
                            p.red = Quantized<P>(acc.r / acc.a);
                            p.green = Quantized<P>(acc.g / acc.a);
                            p.blue = Quantized<P>(acc.b / acc.a);
                        }
                    }
                    out[x] = p;
                }
            }
        });
}

bool ValidScale(const Ratio& r) {
    return r.num > 0 && r.den > 0 && static_cast<uint32_t>(r.num) <= r.den;
}

}  // namespace

Image Downsample(const Image& image, Ratio scale_x, Ratio scale_y) {
    if (!ValidScale(scale_x) || !ValidScale(scale_y)) {
        throw Error(
            "A downsampling ratio must be num/den with 0 < num <= den; "
            "got " +
            std::to_string(scale_x.num) + "/" + std::to_string(scale_x.den) +
            ", " + std::to_string(scale_y.num) + "/" +
            std::to_string(scale_y.den) + ".");
    }
    if (static_cast<uint32_t>(scale_x.num) == scale_x.den &&
        static_cast<uint32_t>(scale_y.num) == scale_y.den) {
        return image.Clone();
    }
    ImageOptions options;
    options.origin_x = detail::ReducedOrigin(image.origin_x(), scale_x);
    options.origin_y = detail::ReducedOrigin(image.origin_y(), scale_y);
    options.alternate_format =
        image.pixel_format() != detail::FormatCode(image.depth(), false);
    Image out(image.depth(), detail::ReducedSize(image.width(), scale_x),
              detail::ReducedSize(image.height(), scale_y), options);
    VisitDepth(image.depth(), [&]<class P>(std::type_identity<P>) {
        DownsamplePixels<P>(image, out, scale_x, scale_y);
    });
    return out;
}

}  // namespace minihost
