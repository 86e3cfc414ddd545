// SPDX-License-Identifier: Apache-2.0
// A render's planning (checks of the request and the files) and the run
// that reads, renders and writes every frame.
#include "pipeline/render.h"

#include "imageio/image_data.h"
#include "pipeline/errors.h"
#include "pipeline/parallel.h"
#include "pipeline/progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace dmap::pipeline {

namespace {

std::string Listed(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) {
        if (!list.empty()) list += ", ";
        list += n.empty() ? "(unnamed)" : n;
    }
    return list;
}

// The position of the part of an input read: the one named, else the
// first.
int32_t PartOf(const std::string& path, const imageio::ImageInfo& info,
               const std::optional<std::string>& name) {
    if (!name) return 0;
    const int32_t part = imageio::PartIndex(info, *name);
    if (part < 0) {
        std::vector<std::string> names;
        for (const imageio::PartDesc& p : info.parts) names.push_back(p.name);
        throw UsageError("--part " + *name + ": \"" + path +
                         "\" has no "
                         "part of that name; its parts are " +
                         Listed(names) + ".");
    }
    return part;
}

// The layer a channel name belongs to: what comes before its last dot.
std::string LayerOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Whether a part has a channel of that name.
bool PartHas(const imageio::PartDesc& part, const std::string& name) {
    return std::any_of(
        part.channels.begin(), part.channels.end(),
        [&](const imageio::ChannelDesc& ch) { return ch.name == name; });
}

// Whether a part has the layer --layer names: its R, G and B, or its Y.
bool PartHasLayer(const imageio::PartDesc& part, const std::string& layer) {
    const std::string prefix = layer.empty() ? "" : layer + ".";
    return (PartHas(part, prefix + "R") && PartHas(part, prefix + "G") &&
            PartHas(part, prefix + "B")) ||
           PartHas(part, prefix + "Y");
}

// One part of an input as a render reads it, with the names of --channels
// and --layer that apply to it.
struct PartChoice {
    int32_t part = 0;
    std::vector<std::string> channels;  // empty: every channel
    std::optional<std::string> layer;
};

// The parts of an input a render reads, in the file's order: the one
// --part names; else, where the output keeps parts, every part with any
// channel --channels names (every part, without it), --layer applying to
// those that have it; else the first part with every channel and the
// layer named, or the first, and a warning names the parts left out.
// Throws UsageError for a --part, --channels or --layer naming what no
// part has.
std::vector<PartChoice> ChooseParts(const std::string& path,
                                    const imageio::ImageInfo& info,
                                    const RenderPlan& plan,
                                    imageio::Format output_format,
                                    std::vector<std::string>* warnings) {
    const auto count = static_cast<int32_t>(info.parts.size());
    if (plan.part || count <= 1)
        return {{PartOf(path, info, plan.part), plan.channels, plan.layer}};
    const auto has_all = [&](const imageio::PartDesc& p) {
        return std::all_of(
                   plan.channels.begin(), plan.channels.end(),
                   [&](const std::string& n) { return PartHas(p, n); }) &&
               (!plan.layer || PartHasLayer(p, *plan.layer));
    };
    if (!imageio::FormatKeepsParts(output_format)) {
        int32_t chosen = 0;
        for (int32_t n = 0; n < count; ++n) {
            if (has_all(info.parts[static_cast<size_t>(n)])) {
                chosen = n;
                break;
            }
        }
        std::vector<std::string> others;
        for (int32_t n = 0; n < count; ++n) {
            if (n != chosen)
                others.push_back(info.parts[static_cast<size_t>(n)].name);
        }
        if (warnings != nullptr) {
            warnings->push_back(
                std::string(imageio::FormatName(output_format)) +
                " holds one part: the input's parts " + Listed(others) +
                " are left out (--part chooses the part rendered; OpenEXR "
                "keeps them all).");
        }
        return {{chosen, plan.channels, plan.layer}};
    }
    std::vector<std::string> all_names;
    std::vector<std::string> all_layers;
    for (const imageio::PartDesc& p : info.parts) {
        for (const imageio::ChannelDesc& ch : p.channels) {
            const std::string l = LayerOf(ch.name);
            if (std::find(all_names.begin(), all_names.end(), ch.name) ==
                all_names.end())
                all_names.push_back(ch.name);
            if (std::find(all_layers.begin(), all_layers.end(), l) ==
                all_layers.end())
                all_layers.push_back(l);
        }
    }
    for (const std::string& want : plan.channels) {
        if (std::none_of(
                info.parts.begin(), info.parts.end(),
                [&](const imageio::PartDesc& p) { return PartHas(p, want); })) {
            throw UsageError("--channels " + want +
                             ": no part of the input has such a channel; "
                             "they have " +
                             Listed(all_names) + ".");
        }
    }
    if (plan.layer && std::none_of(info.parts.begin(), info.parts.end(),
                                   [&](const imageio::PartDesc& p) {
                                       return PartHasLayer(p, *plan.layer);
                                   })) {
        throw UsageError("--layer " + *plan.layer +
                         ": no part of the input has a layer of that name "
                         "with R, G and B; their layers are " +
                         Listed(all_layers) + ".");
    }
    std::vector<PartChoice> chosen;
    for (int32_t n = 0; n < count; ++n) {
        const imageio::PartDesc& p = info.parts[static_cast<size_t>(n)];
        PartChoice c;
        c.part = n;
        for (const std::string& want : plan.channels) {
            if (PartHas(p, want)) c.channels.push_back(want);
        }
        if (!plan.channels.empty() && c.channels.empty()) continue;
        if (plan.layer && PartHasLayer(p, *plan.layer)) c.layer = plan.layer;
        chosen.push_back(std::move(c));
    }
    return chosen;
}

// A part of an input that a render reads, and its header.
struct ProbedPart {
    PartChoice choice;
    imageio::ImageInfo info;
};

// The parts of a frame's input that the render reads (ChooseParts), from
// their headers.
std::vector<ProbedPart> ProbeParts(const std::string& path,
                                   const RenderPlan& plan,
                                   imageio::Format output_format,
                                   std::vector<std::string>* warnings) {
    const imageio::ImageInfo file = imageio::ProbeImage(path);
    std::vector<ProbedPart> parts;
    for (PartChoice& choice :
         ChooseParts(path, file, plan, output_format, warnings)) {
        const int32_t part = choice.part;
        parts.push_back({std::move(choice),
                         part == 0 ? file : imageio::ProbeImage(path, part)});
    }
    return parts;
}

imageio::ImageInfo ProbeFirstInput(const RenderPlan& plan) {
    return ProbeParts(plan.frames.front().input, plan,
                      imageio::FormatForPath(plan.frames.front().output),
                      nullptr)
        .front()
        .info;
}

// For a name a multi-part input's part read lacks: which other part has
// it, as a sentence naming the option that chooses it, or "".
std::string OtherPartWith(const imageio::ImageInfo& info,
                          const std::vector<std::string>& names) {
    for (size_t i = 0; i < info.parts.size(); ++i) {
        if (static_cast<int32_t>(i) == info.part) continue;
        size_t found = 0;
        for (const std::string& want : names) {
            for (const imageio::ChannelDesc& ch : info.parts[i].channels) {
                if (ch.name == want) {
                    ++found;
                    break;
                }
            }
        }
        if (found == names.size()) {
            const std::string& part = info.parts[i].name;
            return " The part " + (part.empty() ? "(unnamed)" : part) +
                   " has it: choose it with --part " + part + ".";
        }
    }
    return {};
}

using imageio::ImageError;

// What says two paths are one file: the device and inode of an existing
// file, and the absolute path with "." and ".." resolved, so that two
// spellings of a file still to be written are one too.
struct FileIdentity {
    std::optional<std::pair<dev_t, ino_t>> node;
    std::string path;
};

// cwd is the working directory, asked once rather than for every path.
// Only a path with "." or ".." or doubled slashes is normalized: a plan
// takes the identities of three paths for each of up to kMaxFramesPerRun
// frames.
FileIdentity IdentityOf(const std::string& path, const std::string& cwd) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) id.node = {st.st_dev, st.st_ino};
    id.path = !path.empty() && path.front() == '/' ? path : cwd + '/' + path;
    if (id.path.find("/.") != std::string::npos ||
        id.path.find("//") != std::string::npos) {
        id.path = std::filesystem::path(id.path).lexically_normal().string();
    }
    return id;
}

// Files by identity, each with the first frame that named it.
class FileSet {
public:
    void Add(const FileIdentity& id, int32_t frame) {
        if (id.node) nodes_.emplace(*id.node, frame);
        paths_.emplace(id.path, frame);
    }
    std::optional<int32_t> Find(const FileIdentity& id) const {
        if (id.node) {
            const auto n = nodes_.find(*id.node);
            if (n != nodes_.end()) return n->second;
        }
        const auto p = paths_.find(id.path);
        if (p != paths_.end()) return p->second;
        return std::nullopt;
    }

private:
    std::map<std::pair<dev_t, ino_t>, int32_t> nodes_;
    std::unordered_map<std::string, int32_t> paths_;
};

// value * num / den rounded toward minus or plus infinity, for a layer
// coordinate at a downsampling. |value| < 2^31 and num < 2^31 keep the
// product within 63 bits.
int32_t FloorScaled(int32_t value, Ratio r) {
    const int64_t p = static_cast<int64_t>(value) * r.num;
    const int64_t d = r.den;
    const int64_t q = p / d;
    return static_cast<int32_t>((p % d != 0 && p < 0) ? q - 1 : q);
}

int32_t CeilScaled(int32_t value, Ratio r) {
    const int64_t p = static_cast<int64_t>(value) * r.num;
    const int64_t d = r.den;
    const int64_t q = p / d;
    return static_cast<int32_t>((p % d != 0 && p > 0) ? q + 1 : q);
}

// A rectangle's width and height in 64 bits.
int64_t WidthOf(const Rect& r) {
    return static_cast<int64_t>(r.right) - r.left;
}
int64_t HeightOf(const Rect& r) {
    return static_cast<int64_t>(r.bottom) - r.top;
}

[[noreturn]] void FailTooLarge(const std::string& path, int64_t w, int64_t h) {
    throw ImageError(
        "Cannot read \"" + path + "\": it is " + std::to_string(w) + " by " +
        std::to_string(h) +
        " pixels, and positions reach the module as 16.16 fixed point, "
        "which addresses at most " +
        std::to_string(minihost::kMaxExtent) + " pixels across and down.");
}

// A file read for a render: one host image per channel group, in the
// coordinates of its layer, whose corner is the display window's. The
// images cover the display window and the data window both: pixels of the
// data window where the file has them, transparent black elsewhere, as a
// compositor reads a file. So a CG element cropped to a small data window
// renders as the same pixels inside the full frame would, and overscan
// beyond the display window is displaced rather than cut.
struct LoadedImage {
    imageio::ImageInfo info;
    std::vector<minihost::Image> groups;
};

std::shared_ptr<const minihost::Image> Share(
    const std::shared_ptr<const LoadedImage>& loaded, size_t group) {
    return {loaded, &loaded->groups[group]};
}

// Makes every pixel of an image outside kept (in the image's own
// coordinates, possibly empty) opaque black: the read writes every pixel
// of kept itself, opaque where the file gives no alpha.
template <class P>
void FillOpaqueOutside(minihost::Image& image, const Rect& kept) {
    P opaque{};
    opaque.alpha = PixelTraits<P>::kFull;
    const bool any = kept.right > kept.left && kept.bottom > kept.top;
    for (int32_t y = 0; y < image.height(); ++y) {
        P* row = static_cast<P*>(image.row(y));
        if (!any || y < kept.top || y >= kept.bottom) {
            std::fill(row, row + image.width(), opaque);
        } else {
            std::fill(row, row + kept.left, opaque);
            std::fill(row + kept.right, row + image.width(), opaque);
        }
    }
}

void FillOpaqueOutside(minihost::Image& image, const Rect& kept, Depth depth) {
    VisitDepth(depth, [&]<class P>(std::type_identity<P>) {
        FillOpaqueOutside<P>(image, kept);
    });
}

// Writes a 0 into every page of the images (whose pixels are all 0 yet) on
// every core. A frame's images come fresh from the system, and every page
// faults in at its first write: left to the conversion of the rows read,
// some hundred thousand faults of a 4K float frame's input would be taken
// one after another on the one thread that converts them, while the worker
// waits for its next chunk.
void FaultIn(const std::vector<minihost::Image*>& images) {
    constexpr size_t kPiece = size_t{1} << 21;
    constexpr size_t kPage = 4096;
    std::vector<std::pair<unsigned char*, size_t>> pieces;
    for (minihost::Image* image : images) {
        if (image->height() == 0) continue;
        auto* bytes = static_cast<unsigned char*>(image->row(0));
        const size_t size = static_cast<size_t>(image->row_bytes()) *
                            static_cast<size_t>(image->height());
        for (size_t at = 0; at < size; at += kPiece)
            pieces.emplace_back(bytes + at, std::min(kPiece, size - at));
    }
    ForEachIndexOnAllCores(pieces.size(), [&](size_t i) {
        const auto [bytes, size] = pieces[i];
        for (size_t at = 0; at < size; at += kPage) bytes[at] = 0;
        bytes[size - 1] = 0;
    });
}

// Where the data window lies inside images covering covered, and whether
// it lies there whole.
Rect InsideOf(const Rect& covered, const Rect& data) {
    return Rect{std::max(data.left, covered.left),
                std::max(data.top, covered.top),
                std::min(data.right, covered.right),
                std::min(data.bottom, covered.bottom)};
}
bool HoldsWhole(const Rect& covered, const Rect& data) {
    const Rect inside = InsideOf(covered, data);
    return inside.left == data.left && inside.top == data.top &&
           inside.right == data.right && inside.bottom == data.bottom;
}

// The limits a file's size meets when it is read into images covering
// covered (in file coordinates): the images, and the data window when
// they do not hold it whole, within what 16.16 positions address.
void CheckCoverable(const std::string& path, const imageio::ImageInfo& info,
                    const Rect& covered) {
    if (WidthOf(covered) > minihost::kMaxExtent ||
        HeightOf(covered) > minihost::kMaxExtent) {
        FailTooLarge(path, WidthOf(covered), HeightOf(covered));
    }
    if (!HoldsWhole(covered, info.data_window) &&
        (info.width > minihost::kMaxExtent ||
         info.height > minihost::kMaxExtent)) {
        FailTooLarge(path, info.width, info.height);
    }
}

// The images of a file covering covered, within the limits CheckCoverable
// checks: their size, and where they lie in the coordinates of the layer,
// whose corner is the display window's.
minihost::ImageShape ShapeOf(const imageio::ImageInfo& info,
                             const Rect& covered) {
    const Rect& display = info.display_window;
    return minihost::ImageShape{
        static_cast<int32_t>(WidthOf(covered)),
        static_cast<int32_t>(HeightOf(covered)),
        static_cast<int32_t>(static_cast<int64_t>(covered.left) - display.left),
        static_cast<int32_t>(static_cast<int64_t>(covered.top) - display.top)};
}

// Reads every group of a file into images covering covered (in file
// coordinates), each placed at its offset from the display window.
// Beyond the data window a group is 0 in every channel: transparent where
// its alpha is the file's, and values of 0 beside the opaque alpha of a
// group rendered as stored, so that a cropped element is rendered exactly
// as the same values in the whole frame.
std::shared_ptr<LoadedImage> LoadGroups(
    imageio::ImageReader& reader, std::vector<imageio::ReadTarget> targets,
    const Rect& covered, Depth depth) {
    const imageio::ImageInfo& info = reader.info();
    CheckCoverable(reader.path(), info, covered);
    auto loaded = std::make_shared<LoadedImage>();
    loaded->info = info;
    const Rect& data = info.data_window;
    const Rect inside = InsideOf(covered, data);
    const bool whole = HoldsWhole(covered, data);
    const minihost::ImageShape shape = ShapeOf(info, covered);
    minihost::ImageOptions options;
    options.origin_x = shape.origin_x;
    options.origin_y = shape.origin_y;
    // Pixels of the data window beyond the covered rectangle (a map's
    // overscan) are read into images of the data window and copied.
    std::vector<minihost::Image> staging;
    // What the read writes, in the images' coordinates (empty where the
    // data window lies beyond them).
    const auto at = [](int32_t v, int32_t from, int32_t size) {
        return static_cast<int32_t>(
            std::clamp<int64_t>(static_cast<int64_t>(v) - from, 0, size));
    };
    const Rect kept{at(inside.left, covered.left, shape.width),
                    at(inside.top, covered.top, shape.height),
                    at(inside.right, covered.left, shape.width),
                    at(inside.bottom, covered.top, shape.height)};
    for (imageio::ReadTarget& t : targets) {
        loaded->groups.emplace_back(depth, shape.width, shape.height, options);
        PixelWorld world = *loaded->groups.back().world();
        if (whole) {
            world.data = static_cast<unsigned char*>(world.data) +
                         static_cast<ptrdiff_t>(data.top - covered.top) *
                             world.row_bytes +
                         static_cast<ptrdiff_t>(data.left - covered.left) *
                             PixelSize(depth);
            world.width = info.width;
            world.height = info.height;
        } else {
            staging.emplace_back(depth, info.width, info.height);
            world = *staging.back().world();
        }
        t.world = world;
    }
    std::vector<minihost::Image*> fresh;
    for (minihost::Image& image : loaded->groups) fresh.push_back(&image);
    for (minihost::Image& image : staging) fresh.push_back(&image);
    FaultIn(fresh);
    for (size_t g = 0; g < targets.size(); ++g) {
        if (targets[g].alpha < 0)
            FillOpaqueOutside(loaded->groups[g], kept, depth);
    }
    reader.Read(targets, depth);
    if (!whole && inside.right > inside.left && inside.bottom > inside.top) {
        const size_t bytes = static_cast<size_t>(WidthOf(inside)) *
                             static_cast<size_t>(PixelSize(depth));
        for (size_t g = 0; g < staging.size(); ++g) {
            for (int32_t y = inside.top; y < inside.bottom; ++y) {
                std::memcpy(
                    static_cast<unsigned char*>(
                        loaded->groups[g].row(y - covered.top)) +
                        static_cast<ptrdiff_t>(inside.left - covered.left) *
                            PixelSize(depth),
                    static_cast<const unsigned char*>(
                        staging[g].row(y - data.top)) +
                        static_cast<ptrdiff_t>(inside.left - data.left) *
                            PixelSize(depth),
                    bytes);
            }
        }
    }
    return loaded;
}

// What a part of a frame's input must be, from its header, before its
// pixels are read: a layer 16.16 positions address, with the channels the
// plan asks for. Returns how they are rendered.
ChannelPlan PlanInput(const std::string& path, const imageio::ImageInfo& info,
                      const PartChoice& choice, const RenderPlan& plan,
                      imageio::Format output_format, Depth depth) {
    if (WidthOf(info.display_window) > minihost::kMaxExtent ||
        HeightOf(info.display_window) > minihost::kMaxExtent) {
        FailTooLarge(path, WidthOf(info.display_window),
                     HeightOf(info.display_window));
    }
    return PlanChannels(info, output_format, choice.channels, choice.layer,
                        plan.file_type, depth);
}

// Every frame's input is rendered in the parts and channel groups of the
// first's.
void CheckSameGroups(const std::vector<size_t>& groups,
                     const std::vector<size_t>& first, const std::string& path,
                     const RenderPlan& plan) {
    if (groups != first) {
        throw ImageError("Cannot read \"" + path +
                         "\": its channels are not those of the first "
                         "frame's input, \"" +
                         plan.frames.front().input + "\".");
    }
}

// One part of a frame's input, read, and how its channels are rendered:
// each channel group an image of its own, so that a frame lets go of each
// once it is rendered.
struct InputPart {
    imageio::ImageInfo info;
    std::vector<std::shared_ptr<const minihost::Image>> groups;
    ChannelPlan channels;
};

// The header and the groups of a part read, each group now an image of
// its own.
void TakeGroups(InputPart& part, const std::shared_ptr<LoadedImage>& loaded) {
    part.info = std::move(loaded->info);
    for (minihost::Image& group : loaded->groups) {
        part.groups.push_back(
            std::make_shared<const minihost::Image>(std::move(group)));
    }
}

std::vector<size_t> GroupsOf(const std::vector<InputPart>& parts) {
    std::vector<size_t> groups;
    for (const InputPart& p : parts) groups.push_back(p.channels.groups.size());
    return groups;
}

// The input of a frame: every part the render reads (ChooseParts), each
// its channel groups over its own display and data windows both.
std::vector<InputPart> LoadInput(const std::string& path,
                                 const RenderPlan& plan,
                                 imageio::Format output_format, Depth depth) {
    auto reader = std::make_unique<imageio::ImageReader>(path);
    std::vector<std::string> warnings;
    const std::vector<PartChoice> choices =
        ChooseParts(path, reader->info(), plan, output_format, &warnings);
    std::vector<InputPart> parts;
    for (const PartChoice& choice : choices) {
        if (choice.part != reader->info().part)
            reader = std::make_unique<imageio::ImageReader>(path, choice.part);
        const imageio::ImageInfo& info = reader->info();
        InputPart part;
        part.channels =
            PlanInput(path, info, choice, plan, output_format, depth);
        TakeGroups(part, LoadGroups(*reader, part.channels.groups,
                                    imageio::CoveredWindow(info), depth));
        parts.push_back(std::move(part));
    }
    std::vector<std::string>& first = parts.front().channels.warnings;
    first.insert(first.begin(), warnings.begin(), warnings.end());
    return parts;
}

// The map: straight colour over its own display window, which is the
// layer the module places; pixels beyond it are no part of that layer.
std::shared_ptr<LoadedImage> LoadMap(imageio::ImageReader& reader,
                                     Depth depth) {
    const imageio::ImageInfo& info = reader.info();
    imageio::ReadTarget colour;
    colour.alpha = info.alpha_channel;
    colour.red = info.red_channel;
    colour.green = info.green_channel;
    colour.blue = info.blue_channel;
    colour.unpremultiply = info.premultiplied;
    return LoadGroups(reader, {colour}, info.display_window, depth);
}

std::shared_ptr<LoadedImage> LoadMap(const std::string& path, Depth depth) {
    imageio::ImageReader reader(path);
    return LoadMap(reader, depth);
}

// The map read on a thread of its own while the caller reads the input:
// each read spends much of its time in one thread's decompression, so the
// two overlap. A failure comes out of get(); a future left unread waits
// for its read when it is destroyed.
std::future<std::shared_ptr<LoadedImage>> LoadMapAside(const std::string& path,
                                                       Depth depth) {
    return std::async(std::launch::async,
                      [path, depth] { return LoadMap(path, depth); });
}

// Where an output lies in its file: the layer's coordinates shifted by the
// display window's corner, and the display window, at the render's
// downsampling.
struct OutputLayout {
    int32_t shift_x = 0;
    int32_t shift_y = 0;
    Rect display{};
};

OutputLayout LayoutFor(const imageio::ImageInfo& info, const Scale& scale) {
    OutputLayout layout;
    layout.shift_x = FloorScaled(info.display_window.left, scale.x);
    layout.shift_y = FloorScaled(info.display_window.top, scale.y);
    layout.display = Rect{layout.shift_x, layout.shift_y,
                          CeilScaled(info.display_window.right, scale.x),
                          CeilScaled(info.display_window.bottom, scale.y)};
    return layout;
}

// The rendered groups of a frame as worlds placed in its file.
std::vector<PixelWorld> PlacedWorlds(std::vector<minihost::Image>& outputs,
                                     const OutputLayout& layout) {
    std::vector<PixelWorld> sources;
    for (minihost::Image& image : outputs) {
        PixelWorld world = *image.world();
        world.origin_x += layout.shift_x;
        world.origin_y += layout.shift_y;
        sources.push_back(world);
    }
    return sources;
}

// How a frame's output is written: in its layer's place, with the input's
// attributes and the render's pixel aspect.
imageio::WriteOptions OutputOptions(const RenderPlan& plan,
                                    const imageio::ImageInfo& input,
                                    const ChannelPlan& channels,
                                    const OutputLayout& layout,
                                    Ratio pixel_aspect,
                                    imageio::Format output_format) {
    imageio::WriteOptions options;
    options.file_type = plan.file_type;
    options.compression = plan.compression;
    options.premultiplied = channels.premultiplied;
    options.display_window = layout.display;
    options.metadata = input.metadata;
    options.pixel_aspect = static_cast<double>(pixel_aspect.num) /
                           static_cast<double>(pixel_aspect.den);
    if (input.format == output_format)
        options.bits_per_sample = input.bits_per_sample;
    return options;
}

// NAME or NAME:LEVEL: letters, digits, _ and - in the name, digits in the
// level. Which names a format takes is the image library's to say when it
// writes; this keeps anything else (spaces, a second colon) out of it.
bool CompressionInForm(const std::string& text) {
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const auto name_char = [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char))
        return false;
    if (colon == std::string::npos) return true;
    const std::string level = text.substr(colon + 1);
    return !level.empty() && level.size() <= 9 &&
           std::all_of(level.begin(), level.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

void CheckCompression(const std::string& text) {
    if (!CompressionInForm(text)) {
        throw UsageError(
            "--compression takes a compression's name, optionally "
            "with :LEVEL (zip, zip:4, dwaa:45, none), not \"" +
            text + "\".");
    }
}

minihost::Image LoadImage(const std::string& path, Depth depth) {
    return std::move(LoadMap(path, depth)->groups.front());
}

Ratio RatioForAspect(double aspect) {
    if (!(aspect > 0.0) || !(aspect < 1e6)) return {1, 1};
    // Continued fractions: the convergents p/q are the closest ratios with
    // denominators up to q.
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = aspect;
    for (int i = 0; i < 32; ++i) {
        const double whole = std::floor(x);
        const auto a = static_cast<int64_t>(whole);
        const int64_t p2 = a * p1 + p0;
        const int64_t q2 = a * q1 + q0;
        if (q2 > 10000 || p2 > INT32_MAX) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) -
                      aspect) <= 1e-7 * aspect ||
            x - whole < 1e-12) {
            break;
        }
        x = 1.0 / (x - whole);
    }
    if (q1 == 0 || p1 == 0) return {1, 1};
    return {static_cast<int32_t>(p1), static_cast<uint32_t>(q1)};
}

ChannelPlan PlanChannels(const imageio::ImageInfo& info,
                         imageio::Format output_format,
                         const std::vector<std::string>& channels,
                         const std::optional<std::string>& layer,
                         std::optional<imageio::FileType> file_type,
                         Depth depth) {
    using imageio::OutputChannel;
    using imageio::ReadTarget;
    const auto& list = info.channel_list;
    const auto n = static_cast<int32_t>(list.size());
    auto index_of = [&](const std::string& name) {
        for (int32_t i = 0; i < n; ++i) {
            if (list[static_cast<size_t>(i)].name == name) return i;
        }
        return -1;
    };
    std::vector<std::string> names;
    std::vector<std::string> layers;
    for (const imageio::ChannelDesc& ch : list) {
        names.push_back(ch.name);
        const std::string l = LayerOf(ch.name);
        if (std::find(layers.begin(), layers.end(), l) == layers.end())
            layers.push_back(l);
    }
    for (const std::string& want : channels) {
        if (index_of(want) < 0) {
            throw UsageError("--channels " + want +
                             ": the input has no such "
                             "channel; it has " +
                             Listed(names) + "." + OtherPartWith(info, {want}));
        }
    }
    auto selected = [&](int32_t i) {
        return i >= 0 &&
               (channels.empty() ||
                std::find(channels.begin(), channels.end(),
                          list[static_cast<size_t>(i)].name) != channels.end());
    };

    // The colour and alpha: the file's own, or the chosen layer's.
    int32_t r = info.red_channel, g = info.green_channel, b = info.blue_channel,
            a = info.alpha_channel;
    if (layer) {
        const std::string prefix = layer->empty() ? "" : *layer + ".";
        r = index_of(prefix + "R");
        g = index_of(prefix + "G");
        b = index_of(prefix + "B");
        if (r < 0 || g < 0 || b < 0) {
            const int32_t y = index_of(prefix + "Y");
            if (y < 0) {
                std::string other = OtherPartWith(
                    info, {prefix + "R", prefix + "G", prefix + "B"});
                if (other.empty()) other = OtherPartWith(info, {prefix + "Y"});
                throw UsageError("--layer " + *layer +
                                 ": the input has no "
                                 "layer of that name with R, G and B; its "
                                 "layers are " +
                                 Listed(layers) + "." + other);
            }
            r = g = b = y;
        }
        a = index_of(prefix + "A");
        if (a < 0 && !prefix.empty()) a = info.alpha_channel;
    }
    const bool grey = r == g && g == b;

    const bool any = imageio::FormatKeepsNamedChannels(output_format);
    const bool premultiplied_out =
        imageio::WritesPremultiplied(output_format, info.premultiplied);
    // Stored premultiplied and written so: rendered as stored.
    const bool as_stored = info.premultiplied && premultiplied_out;

    ChannelPlan plan;
    plan.premultiplied = premultiplied_out;
    auto type_of = [&](int32_t i) {
        const imageio::FileType stored =
            i >= 0 ? list[static_cast<size_t>(i)].type : info.file_type;
        return file_type.value_or(
            imageio::KeptFileType(output_format, stored, depth));
    };
    auto name_of = [&](int32_t i, const char* plain) {
        return any && i >= 0 && !grey ? list[static_cast<size_t>(i)].name
                                      : std::string(plain);
    };

    // The colour group. A grey file is written as one channel where the
    // format keeps names, as R, G and B elsewhere.
    ReadTarget colour;
    colour.red = r;
    colour.green = g;
    colour.blue = b;
    colour.alpha = as_stored ? -1 : a;
    colour.unpremultiply = info.premultiplied && !as_stored;
    plan.groups.push_back(colour);
    const bool times = premultiplied_out;
    if (grey && any) {
        if (selected(r)) {
            plan.written.push_back(
                {list[static_cast<size_t>(r)].name, type_of(r), 0, 1, times});
        }
    } else {
        const int32_t rgb[] = {r, g, b};
        const char* plain[] = {"R", "G", "B"};
        for (int k = 0; k < 3; ++k) {
            if (!selected(rgb[k])) continue;
            plan.written.push_back(
                {name_of(rgb[k], plain[k]), type_of(rgb[k]), 0, k + 1, times});
        }
    }

    // Every other channel, three to a group; when rendered as stored the
    // alpha is one of them.
    std::vector<int32_t> rest;
    if (as_stored && selected(a)) rest.push_back(a);
    std::vector<std::string> left_out;
    for (int32_t i = 0; i < n; ++i) {
        if (i == r || i == g || i == b || i == a || !selected(i)) continue;
        if (any) {
            rest.push_back(i);
        } else {
            left_out.push_back(list[static_cast<size_t>(i)].name);
        }
    }
    if (!as_stored && (channels.empty() || selected(a))) {
        // Written from the colour group's alpha (opaque without one).
        imageio::OutputChannel alpha{
            a >= 0 && any ? list[static_cast<size_t>(a)].name : "A", type_of(a),
            0, 0, false};
        alpha.only_if_not_opaque = a < 0;
        plan.written.push_back(alpha);
    }
    for (size_t k = 0; k < rest.size(); k += 3) {
        ReadTarget t;
        t.alpha = as_stored ? -1 : a;
        const auto group = static_cast<int32_t>(plan.groups.size());
        int32_t* slots[] = {&t.red, &t.green, &t.blue};
        for (size_t j = 0; j < 3 && k + j < rest.size(); ++j) {
            const int32_t i = rest[k + j];
            *slots[j] = i;
            plan.written.push_back({list[static_cast<size_t>(i)].name,
                                    type_of(i), group,
                                    static_cast<int32_t>(j) + 1, times});
        }
        plan.groups.push_back(t);
    }
    // Channels beyond the colour hold depths, normals and the like, which
    // an integer render limits to 0..1.
    std::vector<std::string> limited;
    for (const int32_t i : rest) {
        const imageio::FileType t = list[static_cast<size_t>(i)].type;
        if (i != a && depth != Depth::kFloat &&
            (t == imageio::FileType::Half || t == imageio::FileType::Float)) {
            limited.push_back(list[static_cast<size_t>(i)].name);
        }
    }
    if (!limited.empty()) {
        plan.warnings.push_back("channels " + Listed(limited) +
                                " are rendered at " + DepthName(depth) +
                                ", which limits them to 0..1; render with "
                                "--depth 32 to keep their values.");
    }
    if (!left_out.empty()) {
        plan.warnings.push_back(
            imageio::LeftOutChannelsWarning(output_format, left_out));
    }
    if (plan.written.empty()) {
        throw UsageError(
            "--channels: nothing of the input is left to "
            "write.");
    }
    return plan;
}

RenderPlan PlanRender(const RenderSettings& settings,
                      const std::vector<minihost::ParamInfo>& params) {
    RenderPlan plan;
    for (const std::string& set : settings.sets) {
        plan.assignments.push_back(ParseAssignment(params, set));
    }
    if (settings.depth) plan.depth = ParseDepth(*settings.depth);
    if (settings.scale) plan.scale = ParseScale(*settings.scale);
    if (settings.pixel_aspect) {
        plan.pixel_aspect =
            ParseRatio(*settings.pixel_aspect, "--pixel-aspect");
    }
    if (settings.channels) {
        std::string list = *settings.channels;
        size_t start = 0;
        while (start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string name = list.substr(start, comma - start);
            if (name.empty()) {
                throw UsageError(
                    "--channels takes channel names with commas "
                    "between them, not \"" +
                    list + "\".");
            }
            plan.channels.push_back(name);
            start = comma + 1;
        }
    }
    plan.layer = settings.layer;
    plan.part = settings.part;

    const PathPattern input(settings.input);
    const PathPattern map(settings.map);
    const PathPattern output(settings.output);
    plan.input_is_still = !input.is_sequence();
    plan.map_is_still = !map.is_sequence();

    std::vector<int32_t> frames{0};
    if (settings.frames) {
        frames = ParseFrameList(*settings.frames);
    } else {
        for (const PathPattern* p : {&map, &output}) {
            if (p->is_sequence() && !input.is_sequence()) {
                throw UsageError("\"" + p->text() +
                                 "\" numbers frames; give the frames to "
                                 "render with --frames FIRST-LAST.");
            }
        }
        if (input.is_sequence()) {
            frames = input.FramesOnDisk();
            if (frames.empty()) {
                throw ImageError("Cannot read \"" + input.text() +
                                 "\": no file of the sequence exists; give "
                                 "the frames to render with --frames.");
            }
        }
    }
    if (frames.size() > 1 && !output.is_sequence()) {
        throw UsageError("Frames " + std::to_string(frames.front()) + " to " +
                         std::to_string(frames.back()) +
                         " need an OUTPUT that numbers frames, with %04d or "
                         "####, not \"" +
                         output.text() + "\".");
    }

    try {
        const imageio::Format format =
            imageio::FormatForPath(output.ForFrame(frames.front()));
        if (settings.output_type) {
            plan.file_type = ParseFileType(*settings.output_type);
            if (!imageio::FormatStores(format, *plan.file_type)) {
                throw UsageError(std::string("--output-type ") +
                                 *settings.output_type + ": " +
                                 imageio::FormatName(format) +
                                 " files do not store it.");
            }
        }
    } catch (const ImageError& e) {
        throw UsageError(e.what());
    }
    if (!settings.compression.empty()) {
        CheckCompression(settings.compression);
        plan.compression = settings.compression;
    }

    // Every output against every input and map of every frame, so that no
    // frame overwrites what another still reads.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    FileSet reads;
    const auto add_reads = [&](const PathPattern& p) {
        if (!p.is_sequence()) {
            reads.Add(IdentityOf(p.text(), cwd), frames.front());
            return;
        }
        for (int32_t frame : frames) {
            reads.Add(IdentityOf(p.ForFrame(frame), cwd), frame);
        }
    };
    add_reads(input);
    add_reads(map);
    FileSet writes;
    for (int32_t frame : frames) {
        FrameFiles files{frame, input.ForFrame(frame), map.ForFrame(frame),
                         output.ForFrame(frame)};
        const FileIdentity id = IdentityOf(files.output, cwd);
        if (const auto reader = reads.Find(id)) {
            throw UsageError("The output \"" + files.output +
                             "\" is also an input of frame " +
                             std::to_string(*reader) + "; write it elsewhere.");
        }
        if (writes.Find(id)) {
            throw UsageError("Two frames would both be written to \"" +
                             files.output + "\".");
        }
        writes.Add(id, frame);
        plan.frames.push_back(std::move(files));
    }
    return plan;
}

void CheckPlanFiles(const RenderPlan& plan) {
    namespace fs = std::filesystem;
    for (const FrameFiles& f : plan.frames) {
        for (const std::string* in : {&f.input, &f.map}) {
            std::error_code ec;
            if (!fs::exists(*in, ec)) {
                throw ImageError("Cannot read \"" + *in +
                                 "\": the file does not exist.");
            }
        }
        imageio::WriteOptions options;
        options.file_type = plan.file_type;
        options.compression = plan.compression;
        if (plan.pixel_aspect) {
            options.pixel_aspect = static_cast<double>(plan.pixel_aspect->num) /
                                   static_cast<double>(plan.pixel_aspect->den);
        }
        imageio::CheckWritable(f.output, options);
    }
}

void ApplyAssignments(const std::vector<Assignment>& assignments,
                      minihost::EffectInstance& instance) {
    for (const Assignment& a : assignments) {
        if (a.keys.size() == 1) {
            instance.SetValue(a.index, a.keys.front().value);
        } else {
            instance.SetKeyframes(a.index, a.keys);
        }
    }
}

int32_t MapLayerIndex(const minihost::EffectInstance& instance) {
    const std::vector<int32_t> layers = instance.LayerParams();
    if (layers.empty()) {
        throw std::runtime_error(
            "The module declares no layer parameter to take the map.");
    }
    return layers.front();
}

imageio::FileType ParseFileType(const std::string& name) {
    const std::optional<imageio::FileType> type =
        imageio::FileTypeFromName(name);
    if (!type) {
        throw UsageError(
            "--output-type takes uint8, uint16, half or float, not \"" + name +
            "\".");
    }
    return *type;
}

Depth ParseDepth(int32_t bits) {
    const std::optional<Depth> depth = DepthFromBits(bits);
    if (!depth) {
        throw UsageError("--depth takes 8, 16 or 32, not \"" +
                         std::to_string(bits) + "\".");
    }
    return *depth;
}

void CheckDepth(const minihost::EffectInstance& instance, Depth depth) {
    if (!instance.SupportsDepth(depth)) {
        throw std::runtime_error(std::string("The module does not render ") +
                                 DepthName(depth) +
                                 " images; choose another --depth.");
    }
}

Depth RenderDepth(const RenderPlan& plan,
                  const minihost::EffectInstance& instance) {
    const Depth depth = plan.depth.value_or(ProbeFirstInput(plan).depth);
    CheckDepth(instance, depth);
    return depth;
}

minihost::RenderRequest FrameRequest(const RenderPlan& plan, int32_t frame) {
    minihost::RenderRequest request;
    request.frame = frame;
    request.scale_x = plan.scale.x;
    request.scale_y = plan.scale.y;
    request.pixel_aspect = plan.pixel_aspect.value_or(Ratio{1, 1});
    return request;
}

namespace {

// What a plan renders with, settled before its first frame; each step
// throws as the render would.
struct RenderSetup {
    int32_t map_index = 0;
    Depth depth = Depth::k8;
    imageio::ImageInfo first{};  // the first frame's input's first part
    Ratio pixel_aspect{1, 1};
    imageio::Format output_format = imageio::Format::Png;
    // The channel groups of each part of the first frame's input read.
    std::vector<size_t> part_groups;
    // Rows a frame takes, every channel group of every part, as the first
    // input's data windows at the render's scale say.
    int64_t rows_per_frame = 0;
};

// Only the map's layer when the plan has no frame.
RenderSetup SetUp(const RenderPlan& plan,
                  const minihost::EffectInstance& instance) {
    RenderSetup s;
    s.map_index = MapLayerIndex(instance);
    if (plan.frames.empty()) return s;
    s.depth = RenderDepth(plan, instance);
    s.output_format = imageio::FormatForPath(plan.frames.front().output);
    for (const ProbedPart& p : ProbeParts(plan.frames.front().input, plan,
                                          s.output_format, nullptr)) {
        const imageio::ImageInfo& info = p.info;
        if (s.part_groups.empty()) s.first = info;
        const size_t groups =
            PlanChannels(info, s.output_format, p.choice.channels,
                         p.choice.layer, plan.file_type, s.depth)
                .groups.size();
        s.part_groups.push_back(groups);
        s.rows_per_frame += int64_t{ScaledExtent(info.height, plan.scale.y)} *
                            static_cast<int64_t>(groups);
    }
    s.pixel_aspect =
        plan.pixel_aspect.value_or(RatioForAspect(s.first.pixel_aspect));
    // What the writer would refuse only once a frame is rendered: the
    // pixel aspect as taken from the input, and an output larger than its
    // format holds (the layer at the render's scale; an expanded output
    // is larger still).
    const std::string& output = plan.frames.front().output;
    imageio::WriteOptions options;
    options.file_type = plan.file_type;
    options.compression = plan.compression;
    options.pixel_aspect = static_cast<double>(s.pixel_aspect.num) /
                           static_cast<double>(s.pixel_aspect.den);
    imageio::CheckWritable(output, options);
    const auto extent = [](int64_t e, Ratio scale) {
        return ScaledExtent(
            static_cast<int32_t>(std::clamp<int64_t>(e, 0, INT32_MAX)), scale);
    };
    imageio::CheckWritableSize(
        output, extent(WidthOf(s.first.display_window), plan.scale.x),
        extent(HeightOf(s.first.display_window), plan.scale.y));
    return s;
}

// A frame's request for an input of that header: the layer is its display
// window.
minihost::RenderRequest InputRequest(const RenderPlan& plan, int32_t frame,
                                     Ratio pixel_aspect,
                                     const imageio::ImageInfo& input) {
    minihost::RenderRequest request = FrameRequest(plan, frame);
    request.pixel_aspect = pixel_aspect;
    request.layer_width = static_cast<int32_t>(WidthOf(input.display_window));
    request.layer_height = static_cast<int32_t>(HeightOf(input.display_window));
    return request;
}

// Headers of files, each read once however many frames name it, on all
// cores: a network filesystem serves many at once.
template <class Info>
class Headers {
public:
    Headers(const std::vector<std::string>& paths,
            const std::function<Info(const std::string&)>& probe) {
        std::vector<std::string> distinct;
        for (const std::string& p : paths) {
            if (index_.emplace(p, distinct.size()).second)
                distinct.push_back(p);
        }
        infos_.resize(distinct.size());
        errors_.resize(distinct.size());
        ForEachIndexOnAllCores(distinct.size(), [&](size_t i) {
            try {
                infos_[i] = probe(distinct[i]);
            } catch (...) {
                errors_[i] = std::current_exception();
            }
        });
    }
    // The header of path, or what reading it threw.
    const Info& operator[](const std::string& path) const {
        const size_t i = index_.at(path);
        if (errors_[i]) std::rethrow_exception(errors_[i]);
        return infos_[i];
    }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<Info> infos_;
    std::vector<std::exception_ptr> errors_;
};

// What every frame of the plan meets in ExecuteRender before its render
// starts, and the start itself, from its files' headers: each input's
// part, size and channels, each map's size, and the output its
// pre-render announces, which the parameters at its time and the sizes
// of its images decide. The first frame at fault throws as its render
// would.
void CheckFrames(const RenderPlan& plan, minihost::EffectInstance& instance,
                 const RenderSetup& setup) {
    std::vector<std::string> inputs;
    std::vector<std::string> maps;
    for (const FrameFiles& f : plan.frames) {
        inputs.push_back(f.input);
        maps.push_back(f.map);
    }
    const Headers<std::vector<ProbedPart>> input_headers(
        inputs, [&](const std::string& path) {
            return ProbeParts(path, plan, setup.output_format, nullptr);
        });
    const Headers<imageio::ImageInfo> map_headers(
        maps,
        [](const std::string& path) { return imageio::ProbeImage(path); });
    ApplyAssignments(plan.assignments, instance);
    for (const FrameFiles& f : plan.frames) {
        const std::vector<ProbedPart>& parts = input_headers[f.input];
        std::vector<size_t> groups;
        for (const ProbedPart& p : parts) {
            const ChannelPlan channels =
                PlanInput(f.input, p.info, p.choice, plan, setup.output_format,
                          setup.depth);
            CheckCoverable(f.input, p.info, imageio::CoveredWindow(p.info));
            groups.push_back(channels.groups.size());
        }
        CheckSameGroups(groups, setup.part_groups, f.input, plan);
        const imageio::ImageInfo& map = map_headers[f.map];
        CheckCoverable(f.map, map, map.display_window);
        for (const ProbedPart& p : parts) {
            minihost::FrameShapes shapes;
            shapes.depth = setup.depth;
            shapes.input = ShapeOf(p.info, imageio::CoveredWindow(p.info));
            shapes.layers[setup.map_index] = ShapeOf(map, map.display_window);
            instance.OutputBounds(
                shapes,
                InputRequest(plan, f.frame, setup.pixel_aspect, p.info));
        }
    }
}

}  // namespace

void CheckRender(const RenderPlan& plan, minihost::EffectInstance& instance) {
    CheckPlanFiles(plan);
    const RenderSetup setup = SetUp(plan, instance);
    if (!plan.frames.empty()) CheckFrames(plan, instance, setup);
}

RenderStats ExecuteRender(const RenderPlan& plan,
                          minihost::EffectInstance& instance,
                          std::ostream& progress_out, bool draw_progress,
                          const FrameWritten& frame_written) {
    ApplyAssignments(plan.assignments, instance);
    const RenderSetup setup = SetUp(plan, instance);
    if (plan.frames.empty()) return {};
    const int32_t map_index = setup.map_index;
    const Depth depth = setup.depth;
    const Ratio pixel_aspect = setup.pixel_aspect;
    const imageio::Format output_format = setup.output_format;
    // The part and the group in it of every channel group of a frame, the
    // parts' groups one after another.
    std::vector<std::pair<size_t, size_t>> group_at;
    for (size_t part = 0; part < setup.part_groups.size(); ++part) {
        for (size_t g = 0; g < setup.part_groups[part]; ++g)
            group_at.emplace_back(part, g);
    }
    const size_t group_count = group_at.size();

    // Each frame is rendered once per channel group, its groups one after
    // another: the first reads the frame's files, each lets go of its
    // input once rendered, and the last lets go of the map before it
    // writes the output. So a frame holds its inputs, the map and one
    // group's output more at most, not every group's output beside every
    // input.
    struct FrameWork {
        std::mutex mutex;
        std::vector<InputPart> parts;
        std::shared_ptr<const LoadedImage> map;
        std::vector<OutputLayout> layouts;  // of each part
        std::vector<minihost::Image> outputs;
        size_t finished = 0;
    };
    std::vector<std::unique_ptr<FrameWork>> work;
    for (size_t i = 0; i < plan.frames.size(); ++i)
        work.push_back(std::make_unique<FrameWork>());

    // A file that serves several frames is read once, before them; one
    // frame reads its own, so that it can let go of each image as it goes.
    std::vector<InputPart> still_input;
    std::shared_ptr<const LoadedImage> still_map;
    const bool several = plan.frames.size() > 1;
    {
        std::future<std::shared_ptr<LoadedImage>> map;
        if (plan.map_is_still && several)
            map = LoadMapAside(plan.frames.front().map, depth);
        if (plan.input_is_still && several) {
            still_input = LoadInput(plan.frames.front().input, plan,
                                    output_format, depth);
        }
        if (map.valid()) still_map = map.get();
    }

    std::mutex warn_mutex;
    std::set<std::string> warned;
    auto warn = [&](const std::string& path, const std::string& message) {
        std::lock_guard<std::mutex> lock(warn_mutex);
        if (warned.insert(message).second) {
            progress_out << "dmap: warning: " << path << ": " << message
                         << '\n';
        }
    };

    const auto frames = static_cast<int64_t>(plan.frames.size());
    const auto groups = static_cast<int64_t>(group_count);
    std::atomic<size_t> frames_read{0};
    // An expanded output has a few more rows than the first input's data
    // windows, so the bar only nears its end within a frame.
    Progress progress(progress_out, frames, draw_progress,
                      setup.rows_per_frame);

    instance.RenderFrames(
        frames * groups,
        [&](int64_t job_index) {
            const auto i = static_cast<size_t>(job_index / groups);
            const auto [part, group] =
                group_at[static_cast<size_t>(job_index % groups)];
            const FrameFiles& files = plan.frames[i];
            FrameWork& w = *work[i];
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                if (w.parts.empty()) {
                    std::future<std::shared_ptr<LoadedImage>> map;
                    if (!still_map) map = LoadMapAside(files.map, depth);
                    w.parts =
                        still_input.empty()
                            ? LoadInput(files.input, plan, output_format, depth)
                            : still_input;
                    const std::vector<size_t> loaded = GroupsOf(w.parts);
                    if (loaded != setup.part_groups) w.parts.clear();
                    CheckSameGroups(loaded, setup.part_groups, files.input,
                                    plan);
                    w.map = still_map ? still_map : map.get();
                    for (const InputPart& p : w.parts)
                        w.layouts.push_back(LayoutFor(p.info, plan.scale));
                    w.outputs.resize(group_count);
                    ++frames_read;
                }
            }
            const InputPart& input = w.parts[part];
            minihost::FrameJob job;
            job.request =
                InputRequest(plan, files.frame, pixel_aspect, input.info);
            job.request.on_rows = [&progress](int64_t rows) {
                progress.RowsDone(rows);
            };
            job.input = input.groups[group];
            job.layers[map_index] = Share(w.map, 0);
            return job;
        },
        [&](int64_t job_index, minihost::Image&& out) {
            const auto i = static_cast<size_t>(job_index / groups);
            const auto g = static_cast<size_t>(job_index % groups);
            const auto [part, group] = group_at[g];
            FrameWork& w = *work[i];
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                w.outputs[g] = std::move(out);
                w.parts[part].groups[group].reset();
                if (++w.finished < group_count) return;
                w.map.reset();
            }
            const std::string& path = plan.frames[i].output;
            std::vector<imageio::OutputPart> parts(w.parts.size());
            int64_t pixels = 0;
            for (size_t n = 0; n < group_count; ++n) {
                const size_t p = group_at[n].first;
                PixelWorld world = *w.outputs[n].world();
                world.origin_x += w.layouts[p].shift_x;
                world.origin_y += w.layouts[p].shift_y;
                if (parts[p].sources.empty()) {
                    pixels += static_cast<int64_t>(world.width) * world.height;
                }
                parts[p].sources.push_back(world);
            }
            for (size_t p = 0; p < w.parts.size(); ++p) {
                const InputPart& input = w.parts[p];
                const imageio::ImageInfo& info = input.info;
                for (const std::string& message : input.channels.warnings)
                    warn(path, message);
                imageio::OutputPart& out = parts[p];
                out.name = info.parts[static_cast<size_t>(info.part)].name;
                out.channels = input.channels.written;
                out.display_window = w.layouts[p].display;
                out.metadata = info.metadata;
                out.premultiplied = input.channels.premultiplied;
            }
            // The file's options are the first part's; each part has its
            // own windows, attributes and alpha.
            imageio::WriteOptions options = OutputOptions(
                plan, w.parts.front().info, w.parts.front().channels,
                w.layouts.front(), pixel_aspect, output_format);
            options.warn = [&](const std::string& message) {
                warn(path, message);
            };
            // Once every frame is read, the buffers kept for another
            // frame's images serve at most the groups still rendering.
            if (frames_read.load() == plan.frames.size())
                minihost::ReleaseKeptBuffers();
            imageio::WriteParts(path, parts, depth, options);
            w.parts.clear();
            w.outputs.clear();
            if (frame_written) frame_written(plan.frames[i]);
            progress.FrameDone(pixels);
        },
        groups);
    progress.Finish();
    return RenderStats{progress.frames_done(), progress.pixels_done(),
                       progress.seconds()};
}

namespace {

using ImageParts = std::vector<std::shared_ptr<const imageio::ImageData>>;

// The name of the part an image in memory is, as its header gives it.
std::string PartName(const imageio::ImageInfo& info) {
    if (info.part < 0 || static_cast<size_t>(info.part) >= info.parts.size())
        return {};
    return info.parts[static_cast<size_t>(info.part)].name;
}

// Images in memory as the header of the one file whose parts they are.
imageio::ImageInfo AsOneFile(const ImageParts& parts) {
    imageio::ImageInfo file = parts.front()->info;
    file.parts.clear();
    for (const auto& p : parts)
        file.parts.push_back({PartName(p->info), p->info.channel_list});
    file.part = 0;
    return file;
}

// The parts of an input in memory a render reads (ChooseParts), each its
// channel groups over its own display and data windows both, as
// LoadInput reads them from a file. name stands for the path.
std::vector<InputPart> LoadInput(const ImageParts& input,
                                 const std::string& name,
                                 const RenderPlan& plan,
                                 imageio::Format output_format, Depth depth) {
    std::vector<std::string> warnings;
    const std::vector<PartChoice> choices =
        ChooseParts(name, AsOneFile(input), plan, output_format, &warnings);
    std::vector<InputPart> parts;
    for (const PartChoice& choice : choices) {
        imageio::ImageReader reader(input[static_cast<size_t>(choice.part)],
                                    name);
        const imageio::ImageInfo& info = reader.info();
        InputPart part;
        part.channels =
            PlanInput(name, info, choice, plan, output_format, depth);
        TakeGroups(part, LoadGroups(reader, part.channels.groups,
                                    imageio::CoveredWindow(info), depth));
        parts.push_back(std::move(part));
    }
    std::vector<std::string>& first = parts.front().channels.warnings;
    first.insert(first.begin(), warnings.begin(), warnings.end());
    return parts;
}

}  // namespace

std::vector<std::vector<imageio::ImageData>> RenderImages(
    const RenderPlan& request, minihost::EffectInstance& instance,
    const std::vector<ImageFrame>& frames, imageio::Format output_format,
    const std::function<void(const std::string&)>& warn) {
    // The parts are the images given, whatever file they were read from.
    RenderPlan plan = request;
    plan.part.reset();
    const int32_t map_index = MapLayerIndex(instance);
    if (frames.empty()) return {};
    for (const ImageFrame& f : frames) {
        if (f.input.empty() || !f.map) {
            throw imageio::ImageError("The frame " + std::to_string(f.frame) +
                                      " has no input or no map.");
        }
    }
    const auto input_name = [&](size_t i) {
        return "the input of frame " + std::to_string(frames[i].frame);
    };
    const auto map_name = [&](size_t i) {
        return "the map of frame " + std::to_string(frames[i].frame);
    };
    // As ExecuteRender sets up: the depth and pixel aspect of the first
    // part read, and the channel groups of every part of the first frame.
    const std::vector<PartChoice> first_parts =
        ChooseParts(input_name(0), AsOneFile(frames.front().input), plan,
                    output_format, nullptr);
    const imageio::ImageInfo& first =
        frames.front()
            .input[static_cast<size_t>(first_parts.front().part)]
            ->info;
    const Depth depth = plan.depth.value_or(first.depth);
    CheckDepth(instance, depth);
    const Ratio pixel_aspect =
        plan.pixel_aspect.value_or(RatioForAspect(first.pixel_aspect));
    std::vector<size_t> part_groups;
    for (const PartChoice& choice : first_parts) {
        part_groups.push_back(
            PlanInput(
                input_name(0),
                frames.front().input[static_cast<size_t>(choice.part)]->info,
                choice, plan, output_format, depth)
                .groups.size());
    }
    std::vector<std::pair<size_t, size_t>> group_at;  // (part, group)
    for (size_t part = 0; part < part_groups.size(); ++part) {
        for (size_t g = 0; g < part_groups[part]; ++g)
            group_at.emplace_back(part, g);
    }
    const size_t group_count = group_at.size();

    // As ExecuteRender does: an image that serves every frame is loaded
    // once, any other when its frame's first group starts, and each frame
    // is made into its result, and its worlds let go, when its last group
    // is done, so that no more frames are held than are being rendered.
    struct FrameWork {
        std::mutex mutex;
        std::vector<InputPart> parts;
        std::shared_ptr<const LoadedImage> map;
        std::vector<OutputLayout> layouts;  // of each part
        std::vector<minihost::Image> outputs;
        size_t finished = 0;
    };
    std::vector<std::unique_ptr<FrameWork>> work;
    for (size_t i = 0; i < frames.size(); ++i)
        work.push_back(std::make_unique<FrameWork>());
    const auto same = [&](auto member) {
        for (const ImageFrame& f : frames) {
            if (f.*member != frames.front().*member) return false;
        }
        return true;
    };
    std::vector<InputPart> still_input;
    std::shared_ptr<const LoadedImage> still_map;
    if (same(&ImageFrame::input)) {
        still_input = LoadInput(frames.front().input, input_name(0), plan,
                                output_format, depth);
    }
    if (same(&ImageFrame::map)) {
        imageio::ImageReader reader(frames.front().map, map_name(0));
        still_map = LoadMap(reader, depth);
    }

    std::mutex warn_mutex;
    std::vector<std::string> warnings;
    auto warn_once = [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(warn_mutex);
        if (std::find(warnings.begin(), warnings.end(), message) ==
            warnings.end())
            warnings.push_back(message);
    };
    std::vector<std::vector<imageio::ImageData>> results(frames.size());
    const auto groups = static_cast<int64_t>(group_count);
    instance.RenderFrames(
        static_cast<int64_t>(frames.size()) * groups,
        [&](int64_t job_index) {
            const auto i = static_cast<size_t>(job_index / groups);
            const auto [part, group] =
                group_at[static_cast<size_t>(job_index % groups)];
            FrameWork& w = *work[i];
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                if (w.parts.empty()) {
                    w.parts = still_input.empty()
                                  ? LoadInput(frames[i].input, input_name(i),
                                              plan, output_format, depth)
                                  : still_input;
                    if (GroupsOf(w.parts) != part_groups) {
                        w.parts.clear();
                        throw imageio::ImageError(
                            "The input of frame " +
                            std::to_string(frames[i].frame) +
                            " has other parts or channels than the first "
                            "frame's.");
                    }
                    if (still_map) {
                        w.map = still_map;
                    } else {
                        imageio::ImageReader reader(frames[i].map, map_name(i));
                        w.map = LoadMap(reader, depth);
                    }
                    for (const InputPart& p : w.parts)
                        w.layouts.push_back(LayoutFor(p.info, plan.scale));
                    w.outputs.resize(group_count);
                }
            }
            const InputPart& input = w.parts[part];
            minihost::FrameJob job;
            job.request =
                InputRequest(plan, frames[i].frame, pixel_aspect, input.info);
            job.input = input.groups[group];
            job.layers[map_index] = Share(w.map, 0);
            return job;
        },
        [&](int64_t job_index, minihost::Image&& out) {
            const auto i = static_cast<size_t>(job_index / groups);
            const auto g = static_cast<size_t>(job_index % groups);
            FrameWork& w = *work[i];
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                w.outputs[g] = std::move(out);
                if (++w.finished < group_count) return;
            }
            std::vector<std::vector<PixelWorld>> sources(w.parts.size());
            for (size_t n = 0; n < group_count; ++n) {
                const size_t p = group_at[n].first;
                PixelWorld world = *w.outputs[n].world();
                world.origin_x += w.layouts[p].shift_x;
                world.origin_y += w.layouts[p].shift_y;
                sources[p].push_back(world);
            }
            std::vector<imageio::ImageData>& result = results[i];
            std::vector<imageio::PartDesc> names;
            for (size_t p = 0; p < w.parts.size(); ++p) {
                const InputPart& input = w.parts[p];
                for (const std::string& message : input.channels.warnings)
                    warn_once(message);
                // Each part as WriteParts writes it: the file's options
                // with the part's own windows, attributes and alpha.
                imageio::WriteOptions options =
                    OutputOptions(plan, input.info, input.channels,
                                  w.layouts[p], pixel_aspect, output_format);
                options.warn = warn_once;
                result.push_back(
                    imageio::WrittenImageData(output_format, sources[p], depth,
                                              input.channels.written, options));
                names.push_back(
                    {PartName(input.info), result.back().info.channel_list});
            }
            for (size_t p = 0; p < result.size(); ++p) {
                result[p].info.parts = names;
                result[p].info.part = static_cast<int32_t>(p);
            }
            w.parts.clear();
            w.map.reset();
            w.outputs.clear();
        });
    if (warn) {
        for (const std::string& message : warnings) warn(message);
    }
    return results;
}

void WriteImageData(const std::string& path, const ImageParts& images,
                    std::optional<imageio::FileType> file_type,
                    const std::string& compression,
                    const std::function<void(const std::string&)>& warn) {
    const imageio::Format format = imageio::FormatForPath(path);
    if (images.empty()) throw UsageError("There is no image to write.");
    const bool several = images.size() > 1 && imageio::FormatKeepsParts(format);
    // OpenEXR tells parts apart by their names.
    for (size_t k = 0; several && k < images.size(); ++k) {
        const std::string name = PartName(images[k]->info);
        if (name.empty()) {
            throw UsageError(
                "The parts of a multi-part file each have a name of their "
                "own: part " +
                std::to_string(k) + " has none.");
        }
        for (size_t j = 0; j < k; ++j) {
            if (name == PartName(images[j]->info)) {
                throw UsageError(
                    "The parts of a multi-part file each have a name of "
                    "their own: parts " +
                    std::to_string(j) + " and " + std::to_string(k) +
                    " are both named " + name + ".");
            }
        }
    }
    bool all8 = true;
    for (const auto& image : images) {
        for (const imageio::ChannelDesc& ch : image->info.channel_list)
            all8 = all8 && ch.type == imageio::FileType::UInt8;
    }
    // Worlds that hold every sample of the images' types exactly.
    const Depth depth = all8 ? Depth::k8 : Depth::kFloat;
    RenderPlan plan;
    plan.file_type = file_type;
    plan.compression = compression;
    std::vector<std::shared_ptr<LoadedImage>> loaded;
    std::vector<imageio::OutputPart> parts;
    std::optional<imageio::WriteOptions> options;
    for (const auto& image : images) {
        const imageio::ImageInfo& info = image->info;
        imageio::ImageReader reader(image, "the image to write");
        const ChannelPlan channels =
            PlanChannels(info, format, {}, std::nullopt, file_type, depth);
        loaded.push_back(
            LoadGroups(reader, channels.groups, info.data_window, depth));
        const OutputLayout layout = LayoutFor(info, Scale{});
        imageio::OutputPart part;
        part.name = PartName(info);
        part.sources = PlacedWorlds(loaded.back()->groups, layout);
        part.channels = channels.written;
        part.display_window = layout.display;
        part.metadata = info.metadata;
        part.premultiplied = channels.premultiplied;
        parts.push_back(std::move(part));
        // The file's options are the first part's.
        if (!options) {
            options = OutputOptions(plan, info, channels, layout, Ratio{1, 1},
                                    format);
            options->pixel_aspect.reset();
            if (info.pixel_aspect > 0)
                options->pixel_aspect = info.pixel_aspect;
            options->warn = warn;
        }
        // A format without parts writes the first alone.
        if (warn && (parts.size() == 1 || several)) {
            for (const std::string& message : channels.warnings) warn(message);
        }
    }
    imageio::WriteParts(path, parts, depth, *options);
}

}  // namespace dmap::pipeline
