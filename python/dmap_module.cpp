// SPDX-License-Identifier: Apache-2.0
// `import dmap`: the effect module driven from Python through the project's
// host. NumPy arrays become the host's images exactly as image files do
// (imageio/sample_buffer.h), parameters are set with dmap's own --set
// syntax and checks, and renders run with the GIL released, so a frame
// rendered here equals, byte for byte, `dmap render` on a file of the same
// samples.
//
// Errors: what dmap reports as a usage error (an unknown parameter, a bad
// value, a bad scale or depth) is a ValueError; a failure of the module,
// the host or a file is a dmap.Error (a RuntimeError); an argument of the
// wrong Python type is a TypeError. The message is dmap's sentence.
#include "host/depth.h"
#include "host/version.h"
#include "imageio/image_io.h"
#include "imageio/sample_buffer.h"
#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef DMAP_PYTHON_DEFAULT_MODULE
#error "DMAP_PYTHON_DEFAULT_MODULE is the module built with the extension"
#endif
#ifndef DMAP_PYTHON_MODULE_DIR_FROM_EXTENSION
#error "DMAP_PYTHON_MODULE_DIR_FROM_EXTENSION is the installed module's place"
#endif

namespace py = pybind11;

namespace dmap::python {
namespace {

using imageio::FileType;

// ---------------------------------------------------------------- arrays

// An array checked to be H × W × 3 or 4 of uint8, uint16 or float32, in C
// order (copied into it when it was not).
struct Pixels {
    py::array array;
    imageio::SampleLayout layout;
};

template <class Sample>
bool HoldsSamples(const py::array& a) {
    return py::isinstance<py::array_t<Sample>>(a);
}

template <class Sample>
py::array Contiguous(const py::array& a) {
    return py::array_t<Sample,
                       py::array::c_style | py::array::forcecast>::ensure(a);
}

Pixels ToPixels(const py::handle& object, const char* what) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) +
                             " must be a NumPy array of height × width × 3 "
                             "or 4 samples.");
    }
    const auto a = py::reinterpret_borrow<py::array>(object);
    Pixels p;
    if (HoldsSamples<uint8_t>(a)) {
        p.layout.type = FileType::UInt8;
        p.array = Contiguous<uint8_t>(a);
    } else if (HoldsSamples<uint16_t>(a)) {
        p.layout.type = FileType::UInt16;
        p.array = Contiguous<uint16_t>(a);
    } else if (HoldsSamples<float>(a)) {
        p.layout.type = FileType::Float;
        p.array = Contiguous<float>(a);
    } else {
        throw py::type_error(std::string(what) +
                             " must hold uint8, uint16 or float32 samples, "
                             "not " +
                             a.dtype().attr("name").cast<std::string>() + ".");
    }
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4) ||
        a.shape(0) < 1 || a.shape(1) < 1) {
        std::string shape;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            shape += (i ? " × " : "") + std::to_string(a.shape(i));
        }
        throw py::value_error(std::string(what) +
                              " must be height × width × 3 or 4 samples "
                              "(RGB or RGBA), not " +
                              (shape.empty() ? "a scalar" : shape) + ".");
    }
    if (a.shape(0) > minihost::kMaxExtent ||
        a.shape(1) > minihost::kMaxExtent) {
        throw py::value_error(
            std::string(what) + " is " + std::to_string(a.shape(1)) + " by " +
            std::to_string(a.shape(0)) +
            " pixels, and positions reach the module as 16.16 fixed point, "
            "which addresses at most " +
            std::to_string(minihost::kMaxExtent) + " pixels across and down.");
    }
    p.layout.height = static_cast<int32_t>(a.shape(0));
    p.layout.width = static_cast<int32_t>(a.shape(1));
    p.layout.channels = static_cast<int32_t>(a.shape(2));
    return p;
}

// The samples a render gives back by default: those of a PNG or TIFF file
// written from it.
FileType NaturalType(Depth depth) {
    switch (depth) {
        case Depth::k8: return FileType::UInt8;
        case Depth::k16: return FileType::UInt16;
        case Depth::kFloat: return FileType::Float;
    }
    return FileType::Float;
}

std::shared_ptr<const minihost::Image> ToImage(const Pixels& p, Depth depth) {
    auto image = std::make_shared<minihost::Image>(depth, p.layout.width,
                                                   p.layout.height);
    imageio::SamplesToWorld(p.array.data(), p.layout, *image->world(), depth);
    return image;
}

py::array ToArray(const minihost::Image& image, FileType type) {
    const std::vector<py::ssize_t> shape{image.height(), image.width(), 4};
    py::array out;
    switch (type) {
        case FileType::UInt8: out = py::array_t<uint8_t>(shape); break;
        case FileType::UInt16: out = py::array_t<uint16_t>(shape); break;
        case FileType::Half:
        case FileType::Float: out = py::array_t<float>(shape); break;
    }
    if (image.empty()) return out;
    imageio::WorldToSamples(*image.world(), image.depth(), out.mutable_data(),
                            {type, image.width(), image.height(), 4});
    return out;
}

std::optional<FileType> ParseDtype(const std::optional<py::object>& dtype) {
    if (!dtype || dtype->is_none()) return std::nullopt;
    const auto d = py::dtype::from_args(*dtype);
    if (d.kind() == 'u' && d.itemsize() == 1) return FileType::UInt8;
    if (d.kind() == 'u' && d.itemsize() == 2) return FileType::UInt16;
    if (d.kind() == 'f' && d.itemsize() == 4) return FileType::Float;
    throw py::type_error("dtype must be uint8, uint16 or float32, not " +
                         d.attr("name").cast<std::string>() + ".");
}

// ------------------------------------------------------------ options

// A ratio as dmap's options spell it: "N/D" as given, or (N, D).
std::string RatioText(const py::handle& value) {
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        if (items.size() == 2 && !py::isinstance<py::sequence>(items[0])) {
            return py::str(items[0]).cast<std::string>() + "/" +
                   py::str(items[1]).cast<std::string>();
        }
    }
    return py::str(value).cast<std::string>();
}

// --scale: "N/D", "NX/DX,NY/DY", (N, D) or ((NX, DX), (NY, DY)).
pipeline::Scale ParseScale(const std::optional<py::object>& scale) {
    if (!scale || scale->is_none()) return {};
    std::string text;
    if (py::isinstance<py::tuple>(*scale) || py::isinstance<py::list>(*scale)) {
        const auto items = py::reinterpret_borrow<py::sequence>(*scale);
        if (items.size() == 2 && py::isinstance<py::sequence>(items[0]) &&
            !py::isinstance<py::str>(items[0])) {
            text = RatioText(items[0]) + "," + RatioText(items[1]);
        }
    }
    if (text.empty()) text = RatioText(*scale);
    return pipeline::ParseScale(text);
}

Ratio ParseAspect(const std::optional<py::object>& aspect) {
    if (!aspect || aspect->is_none()) return Ratio{1, 1};
    return pipeline::ParseRatio(RatioText(*aspect), "--pixel-aspect");
}

// A Python value as --set takes it: text as it is, True and False as on
// and off, numbers as Python prints them (the shortest text that reads
// back as the same float).
std::string ValueText(const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) {
        return value.cast<bool>() ? "on" : "off";
    }
    return py::str(value).cast<std::string>();
}

// A value or keyframes as --set's VALUE: {frame: value, ...} or
// [(frame, value), ...] become VALUE@FRAME,VALUE@FRAME,...
std::string AssignmentText(const py::handle& value) {
    std::vector<std::pair<py::object, py::object>> keys;
    if (py::isinstance<py::dict>(value)) {
        for (const auto& [frame, v] : py::reinterpret_borrow<py::dict>(value)) {
            keys.emplace_back(py::reinterpret_borrow<py::object>(frame),
                              py::reinterpret_borrow<py::object>(v));
        }
    } else if (py::isinstance<py::list>(value) ||
               py::isinstance<py::tuple>(value)) {
        for (const auto& key : py::reinterpret_borrow<py::sequence>(value)) {
            const auto pair = key.cast<std::pair<py::object, py::object>>();
            keys.push_back(pair);
        }
    } else {
        return ValueText(value);
    }
    std::string text;
    for (const auto& [frame, v] : keys) {
        if (!text.empty()) text += ",";
        text += ValueText(v) + "@" + py::str(frame).cast<std::string>();
    }
    return text;
}

// ------------------------------------------------------------- effect

// Any object of this extension: its address leads to the extension's file.
const char kAddressInExtension = 0;

// The module named by path, else by DMAP_PLUGIN, else the one installed
// with this extension (found from the extension's own file, so the prefix
// may be anywhere), else the one built with it, else one on
// DMAP_PLUGIN_PATH: the look-up dmap makes, from this extension's places.
std::shared_ptr<const minihost::Module> LoadModule(
    const std::optional<std::string>& path) {
    namespace fs = std::filesystem;
    pipeline::ModuleSearch search;
    search.front_end = "the Python module dmap";
    search.how_to_name = "give dmap.Effect(path)";
    Dl_info info{};
    if (dladdr(&kAddressInExtension, &info) != 0 && info.dli_fname != nullptr) {
        search.own.push_back((fs::path(info.dli_fname).parent_path() /
                              DMAP_PYTHON_MODULE_DIR_FROM_EXTENSION /
                              pipeline::ModuleFileName())
                                 .lexically_normal()
                                 .string());
    }
    search.own.push_back(DMAP_PYTHON_DEFAULT_MODULE);
    return pipeline::LoadModule(path.value_or(""), search);
}

// A thread count as dmap render --threads takes it; anything else is a
// usage error, so a ValueError.
int32_t CheckedThreads(int64_t threads) {
    if (threads < 0 || threads > minihost::kMaxThreads) {
        throw py::value_error(
            "threads takes 0 (every core) or a number of threads from 1 to " +
            std::to_string(minihost::kMaxThreads) + ", not " +
            std::to_string(threads) + ".");
    }
    return static_cast<int32_t>(threads);
}

class Effect {
public:
    Effect(const std::optional<std::string>& path, int64_t threads)
        : instance_(LoadModule(path), 0,
                    minihost::HostOptions{CheckedThreads(threads)}) {}

    std::string path() const { return instance_.module().path(); }
    std::string name() const { return instance_.registration().name; }
    uint32_t version() const { return instance_.version(); }

    std::string About() {
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        return instance_.About();
    }

    py::list Params() const {
        py::list list;
        for (const minihost::ParamInfo& p : instance_.params()) {
            if (p.index == 0) continue;
            py::dict d;
            d["index"] = p.index;
            d["name"] = pipeline::AddressOf(p);
            d["kind"] = pipeline::KindName(p.kind);
            d["label"] = p.name.empty() ? p.label : p.name;
            d["default"] = p.kind == minihost::ParamKind::Layer
                               ? py::object(py::none())
                               : py::object(py::str(pipeline::FormatValue(
                                     p, p.default_value)));
            d["values"] = pipeline::DescribeValues(p);
            d["settable"] = pipeline::IsSettable(p);
            list.append(d);
        }
        return list;
    }

    std::string ParamTable() const {
        return pipeline::FormatParamTable(instance_.params());
    }

    void Set(const py::object& name, const py::object& value) {
        const std::string text =
            py::str(name).cast<std::string>() + "=" + AssignmentText(value);
        const pipeline::Assignment a =
            pipeline::ParseAssignment(instance_.params(), text);
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        pipeline::ApplyAssignments({a}, instance_);
    }

    int32_t threads() const { return instance_.threads(); }
    void set_threads(int64_t threads) {
        const int32_t checked = CheckedThreads(threads);
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        instance_.SetThreads(checked);
    }

    py::array Render(const py::object& input, const py::object& map,
                     int32_t frame, std::optional<int32_t> depth,
                     const std::optional<py::object>& scale,
                     const std::optional<py::object>& pixel_aspect,
                     const std::optional<py::object>& dtype) {
        py::list frames;
        frames.append(frame);
        py::list inputs, maps;
        inputs.append(input);
        maps.append(map);
        const std::vector<py::array> out = RenderSequence(
            inputs, maps, frames, depth, scale, pixel_aspect, dtype);
        return out.front();
    }

    std::vector<py::array> RenderSequence(
        const py::object& inputs, const py::object& maps,
        const std::optional<py::object>& frames_arg,
        std::optional<int32_t> depth_arg,
        const std::optional<py::object>& scale_arg,
        const std::optional<py::object>& aspect_arg,
        const std::optional<py::object>& dtype_arg) {
        const std::vector<Pixels> input_pixels = Sequence(inputs, "input");
        const std::vector<Pixels> map_pixels = Sequence(maps, "map");
        std::vector<int32_t> frames;
        if (frames_arg && !frames_arg->is_none()) {
            frames = frames_arg->cast<std::vector<int32_t>>();
        } else {
            const size_t n = std::max(input_pixels.size(), map_pixels.size());
            for (size_t i = 0; i < n; ++i) {
                frames.push_back(static_cast<int32_t>(i));
            }
        }
        for (const auto* list : {&input_pixels, &map_pixels}) {
            if (list->size() != 1 && list->size() != frames.size()) {
                throw py::value_error("Give one image for every frame (" +
                                      std::to_string(frames.size()) +
                                      "), or one for all, not " +
                                      std::to_string(list->size()) + ".");
            }
        }
        const pipeline::Scale scale = ParseScale(scale_arg);
        const Ratio aspect = ParseAspect(aspect_arg);
        const Depth d =
            depth_arg ? pipeline::ParseDepth(*depth_arg)
                      : imageio::DepthHolding(input_pixels[0].layout.type);
        const FileType out_type =
            ParseDtype(dtype_arg).value_or(NaturalType(d));

        const int32_t map_index = pipeline::MapLayerIndex(instance_);
        pipeline::CheckDepth(instance_, d);
        std::vector<std::shared_ptr<const minihost::Image>> input_images,
            map_images;
        for (const Pixels& p : input_pixels) {
            input_images.push_back(ToImage(p, d));
        }
        for (const Pixels& p : map_pixels) {
            map_images.push_back(ToImage(p, d));
        }

        std::vector<minihost::Image> outputs(frames.size());
        {
            py::gil_scoped_release release;
            std::shared_lock lock(mutex_);
            instance_.RenderFrames(
                static_cast<int64_t>(frames.size()),
                [&](int64_t i) {
                    const auto k = static_cast<size_t>(i);
                    minihost::FrameJob job;
                    job.request.frame = frames[k];
                    job.request.scale_x = scale.x;
                    job.request.scale_y = scale.y;
                    job.request.pixel_aspect = aspect;
                    job.input = input_images[input_images.size() == 1 ? 0 : k];
                    job.layers[map_index] =
                        map_images[map_images.size() == 1 ? 0 : k];
                    return job;
                },
                [&](int64_t i, minihost::Image&& out) {
                    outputs[static_cast<size_t>(i)] = std::move(out);
                });
        }
        std::vector<py::array> result;
        for (const minihost::Image& out : outputs) {
            result.push_back(ToArray(out, out_type));
        }
        return result;
    }

private:
    // One array for every frame, or one for all.
    static std::vector<Pixels> Sequence(const py::object& object,
                                        const char* what) {
        std::vector<Pixels> pixels;
        if (py::isinstance<py::array>(object) ||
            !py::isinstance<py::sequence>(object)) {
            pixels.push_back(ToPixels(object, what));
            return pixels;
        }
        for (const auto& item : py::reinterpret_borrow<py::sequence>(object)) {
            pixels.push_back(ToPixels(item, what));
        }
        if (pixels.empty()) {
            throw py::value_error(std::string("No ") + what + " image given.");
        }
        return pixels;
    }

    minihost::EffectInstance instance_;
    // Renders share the instance; changing a value or the threads waits
    // until no render runs, as the host requires.
    mutable std::shared_mutex mutex_;
};

// ------------------------------------------------------------- files

// The depth that carries a file type's samples exactly from file to array
// and back: a 16-bit world holds 32769 levels, not 65536, so 16-bit
// samples travel through a float world (v / 65535 in single precision
// comes back as v).
Depth LosslessDepth(FileType type) {
    return type == FileType::UInt8 ? Depth::k8 : Depth::kFloat;
}

py::array ReadImage(const std::string& path) {
    std::optional<minihost::Image> image;
    FileType type = FileType::UInt8;
    {
        py::gil_scoped_release release;
        imageio::ImageReader reader(path);
        const imageio::ImageInfo& info = reader.info();
        // As dmap does, before any pixel is read: the display and data
        // windows together within what the host addresses (the library's
        // readers fail on pixels placed billions of positions out).
        const Rect covered = imageio::CoveredWindow(info);
        const int64_t wide = int64_t{covered.right} - covered.left;
        const int64_t high = int64_t{covered.bottom} - covered.top;
        if (wide > minihost::kMaxExtent || high > minihost::kMaxExtent) {
            throw imageio::ImageError("Cannot read \"" + path + "\": it is " +
                                      std::to_string(wide) + " by " +
                                      std::to_string(high) +
                                      " pixels, more than the host addresses.");
        }
        type =
            info.file_type == FileType::Half ? FileType::Float : info.file_type;
        image.emplace(LosslessDepth(type), info.width, info.height);
        reader.Read(*image->world(), image->depth());
    }
    return ToArray(*image, type);
}

void WriteImage(const std::string& path, const py::object& array,
                const std::optional<std::string>& file_type) {
    const Pixels p = ToPixels(array, "image");
    const Depth depth = LosslessDepth(p.layout.type);
    imageio::WriteOptions options;
    if (imageio::FormatStores(imageio::FormatForPath(path), p.layout.type)) {
        options.file_type = p.layout.type;
    }
    if (file_type) options.file_type = pipeline::ParseFileType(*file_type);
    const auto image = ToImage(p, depth);
    py::gil_scoped_release release;
    imageio::WriteImage(path, *image->world(), depth, options);
}

}  // namespace
}  // namespace dmap::python

PYBIND11_MODULE(dmap, m) {
    using dmap::python::Effect;
    namespace pipeline = dmap::pipeline;
    m.doc() =
        "The Displacement Map effect: load the module, set its parameters "
        "by name (with keyframes) and render NumPy images.";
    m.attr("__version__") = DMAP_VERSION_STRING;

    static py::exception<std::runtime_error> error(m, "Error",
                                                   PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::builtin_exception&) {
            throw;  // TypeError, ValueError: pybind11's own translation
        } catch (const pipeline::UsageError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::runtime_error& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    py::class_<Effect>(m, "Effect", R"(The effect of a loaded module.

Effect(path=None, threads=0) loads the module at path, else the one named
by DMAP_PLUGIN, else the one installed or built with this extension, else
the first in the directories of DMAP_PLUGIN_PATH, as dmap looks.
threads: worker threads for pixels and frames, 0 for every core.)")
        .def(py::init<const std::optional<std::string>&, int64_t>(),
             py::arg("path") = py::none(), py::arg("threads") = 0)
        .def_property_readonly("path", &Effect::path, "The module's file.")
        .def_property_readonly("name", &Effect::name)
        .def_property_readonly("version", &Effect::version,
                               "The version word global set-up announced.")
        .def_property("threads", &Effect::threads, &Effect::set_threads)
        .def("about", &Effect::About, "The module's About text.")
        .def_property_readonly(
            "params", &Effect::Params,
            "The declared parameters: index, name (as set() takes it), kind, "
            "label, default, values and whether set() can set it.")
        .def("param_table", &Effect::ParamTable,
             "The parameter table that `dmap params` prints.")
        .def("set", &Effect::Set, py::arg("name"), py::arg("value"),
             R"(Sets a parameter, by name (as `dmap params` lists it) or index.

value: a number, a choice's label, True/False, or text as `dmap render
--set NAME=VALUE` takes it ("0@1,40@48"); keyframes as {frame: value} or
[(frame, value), ...]. A bad name or value raises ValueError.)")
        .def("render", &Effect::Render, py::arg("input"), py::arg("map"),
             py::arg("frame") = 0, py::arg("depth") = py::none(),
             py::arg("scale") = py::none(),
             py::arg("pixel_aspect") = py::none(),
             py::arg("dtype") = py::none(),
             R"(Renders one frame and returns it as an H × W × 4 RGBA array.

input, map: H × W × 3 or 4 arrays of uint8, uint16 or float32 samples,
straight alpha, converted as image files of the same samples are. depth: 8,
16 or 32, by default the input's (uint8 8, uint16 16, float32 32). scale:
"1/2", (1, 2) or ((1, 2), (1, 3)). pixel_aspect: "2/1" or (2, 1). dtype of
the result: by default uint8, uint16 or float32 after the depth. The GIL is
released while the frame renders.)")
        .def("render_sequence", &Effect::RenderSequence, py::arg("inputs"),
             py::arg("maps"), py::arg("frames") = py::none(),
             py::arg("depth") = py::none(), py::arg("scale") = py::none(),
             py::arg("pixel_aspect") = py::none(),
             py::arg("dtype") = py::none(),
             R"(Renders frames, at once where the module allows it.

inputs, maps: a list of arrays, one for each frame, or one array for every
frame. frames: the frame numbers, by default 0, 1, ... Returns a list of
arrays; the other arguments are those of render().)");

    m.def("read_image", &dmap::python::ReadImage, py::arg("path"),
          "Reads an image file, as dmap reads it, into an H × W × 4 array of "
          "its samples exactly: uint8, uint16, or float32 for half and float "
          "files; straight alpha (premultiplied files are divided by it).");
    m.def("write_image", &dmap::python::WriteImage, py::arg("path"),
          py::arg("image"), py::arg("file_type") = py::none(),
          "Writes an H × W × 3 or 4 array as dmap writes a render, in the "
          "format the extension names; file_type uint8, uint16, half or "
          "float, by default the samples' own where the format stores it. "
          "The array is straight colour: formats that store it "
          "premultiplied (OpenEXR, DPX, BMP, ...) get it multiplied by "
          "alpha, so read_image gives it back exactly only from the "
          "others, or where alpha is 0 or full.");
}
