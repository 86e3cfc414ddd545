// `dmap render`: planning (checks of the command line and the files) and
// the run that reads, renders and writes every frame.
#include "cli/render_command.h"

#include "cli/errors.h"
#include "cli/progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace dmap::cli {

namespace {

using imageio::ImageError;

std::optional<imageio::FileType> FileTypeFromName(const std::string& name) {
    using imageio::FileType;
    for (FileType t :
         {FileType::UInt8, FileType::UInt16, FileType::Half, FileType::Float}) {
        if (name == imageio::FileTypeName(t)) return t;
    }
    return std::nullopt;
}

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

// A file read for a render, with what the file says about its windows.
struct LoadedImage {
    minihost::Image image;
    imageio::ImageInfo info;
};

std::shared_ptr<const minihost::Image> Share(
    const std::shared_ptr<const LoadedImage>& loaded) {
    return {loaded, &loaded->image};
}

std::shared_ptr<LoadedImage> Load(const std::string& path, Depth depth) {
    imageio::ImageReader reader(path);
    auto loaded = std::make_shared<LoadedImage>();
    loaded->info = reader.info();
    const imageio::ImageInfo& info = loaded->info;
    if (info.width > minihost::kMaxExtent ||
        info.height > minihost::kMaxExtent) {
        throw ImageError(
            "Cannot read \"" + path + "\": it is " +
            std::to_string(info.width) + " by " + std::to_string(info.height) +
            " pixels, and positions reach the module as 16.16 "
            "fixed point, which addresses at most " +
            std::to_string(minihost::kMaxExtent) + " pixels across and down.");
    }
    loaded->image = minihost::Image(depth, info.width, info.height);
    reader.Read(*loaded->image.world(), depth);
    return loaded;
}

// Where an output lies in its file. The module's layer is the input file's
// data window; the file's coordinates are the layer's shifted by that
// window's origin, and the layer's display window is the input's, both at
// the render's downsampling.
struct OutputLayout {
    int32_t shift_x = 0;
    int32_t shift_y = 0;
    Rect display{};
};

OutputLayout LayoutFor(const imageio::ImageInfo& info, const Scale& scale) {
    OutputLayout layout;
    layout.shift_x = FloorScaled(info.data_window.left, scale.x);
    layout.shift_y = FloorScaled(info.data_window.top, scale.y);
    layout.display = Rect{FloorScaled(info.display_window.left, scale.x),
                          FloorScaled(info.display_window.top, scale.y),
                          CeilScaled(info.display_window.right, scale.x),
                          CeilScaled(info.display_window.bottom, scale.y)};
    return layout;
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
           std::all_of(level.begin(), level.end(), [](unsigned char c) {
               return std::isdigit(c) != 0;
           });
}

}  // namespace

minihost::Image LoadImage(const std::string& path, Depth depth) {
    return std::move(Load(path, depth)->image);
}

RenderPlan PlanRender(const RenderSettings& settings,
                      const std::vector<minihost::ParamInfo>& params) {
    RenderPlan plan;
    for (const std::string& set : settings.sets) {
        plan.assignments.push_back(ParseAssignment(params, set));
    }
    if (settings.depth) {
        plan.depth = DepthFromBits(*settings.depth);
        if (!plan.depth) {
            throw UsageError("--depth takes 8, 16 or 32, not \"" +
                             std::to_string(*settings.depth) + "\".");
        }
    }
    if (settings.scale) plan.scale = ParseScale(*settings.scale);
    if (settings.pixel_aspect) {
        plan.pixel_aspect =
            ParseRatio(*settings.pixel_aspect, "--pixel-aspect");
    }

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
        throw UsageError("Frames " + std::to_string(frames.front()) +
                         " to " + std::to_string(frames.back()) +
                         " need an OUTPUT that numbers frames, with %04d or "
                         "####, not \"" +
                         output.text() + "\".");
    }

    try {
        const imageio::Format format =
            imageio::FormatForPath(output.ForFrame(frames.front()));
        if (settings.output_type) {
            plan.file_type = FileTypeFromName(*settings.output_type);
            if (!plan.file_type) {
                throw UsageError(
                    "--output-type takes uint8, uint16, half or "
                    "float, not \"" +
                    *settings.output_type + "\".");
            }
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
        if (!CompressionInForm(settings.compression)) {
            throw UsageError(
                "--compression takes a compression's name, optionally "
                "with :LEVEL (zip, zip:4, dwaa:45, none), not \"" +
                settings.compression + "\".");
        }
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
                             std::to_string(*reader) +
                             "; write it elsewhere.");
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

Depth RenderDepth(const RenderPlan& plan,
                  const minihost::EffectInstance& instance) {
    const Depth depth = plan.depth.value_or(
        imageio::ProbeImage(plan.frames.front().input).depth);
    if (!instance.SupportsDepth(depth)) {
        throw std::runtime_error(std::string("The module does not render ") +
                                 DepthName(depth) +
                                 " images; choose another --depth.");
    }
    return depth;
}

minihost::RenderRequest FrameRequest(const RenderPlan& plan, int32_t frame) {
    minihost::RenderRequest request;
    request.frame = frame;
    request.scale_x = plan.scale.x;
    request.scale_y = plan.scale.y;
    request.pixel_aspect = plan.pixel_aspect;
    return request;
}

RenderStats ExecuteRender(const RenderPlan& plan,
                          minihost::EffectInstance& instance,
                          std::ostream& progress_out, bool draw_progress) {
    ApplyAssignments(plan.assignments, instance);
    const int32_t map_index = MapLayerIndex(instance);
    if (plan.frames.empty()) return {};
    const Depth depth = RenderDepth(plan, instance);

    std::shared_ptr<const LoadedImage> still_input;
    std::shared_ptr<const LoadedImage> still_map;
    if (plan.input_is_still)
        still_input = Load(plan.frames.front().input, depth);
    if (plan.map_is_still) still_map = Load(plan.frames.front().map, depth);

    const auto count = static_cast<int64_t>(plan.frames.size());
    // Written by frame i's prepare, read by its finish, which the host runs
    // after it.
    std::vector<OutputLayout> layouts(plan.frames.size());
    Progress progress(progress_out, count, draw_progress);

    instance.RenderFrames(
        count,
        [&](int64_t i) {
            const FrameFiles& files = plan.frames[static_cast<size_t>(i)];
            const auto input =
                still_input ? still_input : Load(files.input, depth);
            const auto map = still_map ? still_map : Load(files.map, depth);
            layouts[static_cast<size_t>(i)] =
                LayoutFor(input->info, plan.scale);
            minihost::FrameJob job;
            job.request = FrameRequest(plan, files.frame);
            job.input = Share(input);
            job.layers[map_index] = Share(map);
            return job;
        },
        [&](int64_t i, minihost::Image&& out) {
            const OutputLayout& layout = layouts[static_cast<size_t>(i)];
            PixelWorld world = *out.world();
            world.origin_x += layout.shift_x;
            world.origin_y += layout.shift_y;
            imageio::WriteOptions options;
            options.file_type = plan.file_type;
            options.compression = plan.compression;
            options.display_window = layout.display;
            imageio::WriteImage(plan.frames[static_cast<size_t>(i)].output,
                                world, depth, options);
            progress.FrameDone(static_cast<int64_t>(out.width()) *
                               out.height());
        });
    progress.Finish();
    return RenderStats{progress.frames_done(), progress.pixels_done(),
                       progress.seconds()};
}

}  // namespace dmap::cli
