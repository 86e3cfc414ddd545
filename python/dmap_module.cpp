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
#include "imageio/image_data.h"
#include "imageio/image_io.h"
#include "imageio/sample_buffer.h"
#include "minihost/host.h"
#include "pipeline/pipeline.h"

#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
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
    // Holding the array keeps its buffer alive while ToImage reads it through array.data(). An
    // input that is already C-ordered is normally kept as it is, so this may be the caller's own
    // memory; ToImage copies out of it before any render starts.
    py::array array;
    // Taken from the shape of the array as given; a copy into C order changes the strides but not
    // the extents, so the layout describes both.
    imageio::SampleLayout layout;
};

// Compares the element type only: array_t without a layout flag accepts strided and
// Fortran-ordered arrays too, and Contiguous puts those in order afterwards.
template <class Sample>
bool HoldsSamples(const py::array& a) {
    return py::isinstance<py::array_t<Sample>>(a);
}

// The caller has already matched the element type with HoldsSamples, so forcecast converts no
// values here. What the call adds is the C order that a plain pointer to packed rows needs; an
// array that has it already is not copied.
template <class Sample>
py::array Contiguous(const py::array& a) {
    return py::array_t<Sample,
                       py::array::c_style | py::array::forcecast>::ensure(a);
}

// Checks in turn that the object is an array, its sample type, its three dimensions and its
// extent. The first two raise TypeError and the last two ValueError. `what` is the argument's
// name, which starts every message. A uint8 array of shape (1080, 1920, 3) comes out with height
// 1080, width 1920 and 3 channels.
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
    // The test of ndim comes first because shape(2) throws an index error of its own on an array
    // with fewer dimensions; with the short circuit, a 2-D array gets the sentence below instead.
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4) ||
        a.shape(0) < 1 || a.shape(1) < 1) {
        // Spells the shape for the message: (4, 5) becomes "4 × 5", and an array with no
        // dimensions leaves the text empty, which is then written as "a scalar".
        std::string shape;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            shape += (i ? " × " : "") + std::to_string(a.shape(i));
        }
        throw py::value_error(std::string(what) +
                              " must be height × width × 3 or 4 samples "
                              "(RGB or RGBA), not " +
                              (shape.empty() ? "a scalar" : shape) + ".");
    }
    // Tested on NumPy's own wide extents, before the casts to int32_t below, so a huge array is
    // refused by its true size instead of being cut down to a smaller one.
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
    // Reached only by a value that is none of the enumerators above.
    return FileType::Float;
}

// Allocates an image of the render's depth and converts the samples into it, so a uint8 array can
// feed a float render. The result has no tie to Python: it can be read with the GIL released, and
// because it is shared and const, one image can serve every frame of a sequence.
std::shared_ptr<const minihost::Image> ToImage(const Pixels& p, Depth depth) {
    auto image = std::make_shared<minihost::Image>(depth, p.layout.width,
                                                   p.layout.height);
    imageio::SamplesToWorld(p.array.data(), p.layout, *image->world(), depth);
    return image;
}

// The result has four channels whatever the input had, and its rows and columns are those of the
// image, which need not be the input's after a scaled render. It creates a NumPy array, so the GIL
// must be held. Half shares the float32 case, but neither caller passes it: ReadColour turns Half
// into Float first, and ParseDtype and NaturalType never give it.
py::array ToArray(const minihost::Image& image, FileType type) {
    const std::vector<py::ssize_t> shape{image.height(), image.width(), 4};
    py::array out;
    switch (type) {
        case FileType::UInt8: out = py::array_t<uint8_t>(shape); break;
        case FileType::UInt16: out = py::array_t<uint16_t>(shape); break;
        case FileType::Half:
        case FileType::Float: out = py::array_t<float>(shape); break;
    }
    // An empty image returns here with an array of its own extents, before its world is touched.
    if (image.empty()) return out;
    imageio::WorldToSamples(*image.world(), image.depth(), out.mutable_data(),
                            {type, image.width(), image.height(), 4});
    return out;
}

// No value means the caller picks the type, which RenderArrays does from the depth. Anything NumPy
// can read as a dtype is accepted, so "uint8", np.uint8 and np.dtype("uint8") are the same
// request. Kind and item size decide: 'u' with 2 bytes is uint16, while 'i' with 2 bytes (int16)
// and 'f' with 2 bytes (float16) are refused.
std::optional<FileType> ParseDtype(const std::optional<py::object>& dtype) {
    if (!dtype || dtype->is_none()) return std::nullopt;
    const auto d = py::dtype::from_args(*dtype);
    if (d.kind() == 'u' && d.itemsize() == 1) return FileType::UInt8;
    if (d.kind() == 'u' && d.itemsize() == 2) return FileType::UInt16;
    if (d.kind() == 'f' && d.itemsize() == 4) return FileType::Float;
    // A type the result cannot take is a usage error, as --output-type's.
    throw py::value_error("dtype must be uint8, uint16 or float32, not " +
                          d.attr("name").cast<std::string>() + ".");
}

// ------------------------------------------------------------ options

// A ratio as dmap's options spell it: "N/D" as given, or (N, D).
std::string RatioText(const py::handle& value) {
    // Text is handed on unread, so its syntax is judged by the pipeline's parser and not here.
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        // Joins a pair only when its first item is not itself a sequence: (1, 2) becomes "1/2".
        // Python text counts as a sequence, so ("1", "2") is not joined and falls through to the
        // plain str() below.
        if (items.size() == 2 && !py::isinstance<py::sequence>(items[0])) {
            return py::str(items[0]).cast<std::string>() + "/" +
                   py::str(items[1]).cast<std::string>();
        }
    }
    return py::str(value).cast<std::string>();
}

// --scale: "N/D", "NX/DX,NY/DY", (N, D) or ((NX, DX), (NY, DY)).
pipeline::Scale ParseScale(const std::optional<py::object>& scale) {
    // A default Scale stands for "not given"; None from Python and a missing argument are treated
    // alike.
    if (!scale || scale->is_none()) return {};
    std::string text;
    if (py::isinstance<py::tuple>(*scale) || py::isinstance<py::list>(*scale)) {
        const auto items = py::reinterpret_borrow<py::sequence>(*scale);
        // The first item tells the two tuple forms apart. ((1, 2), (1, 3)) starts with a sequence
        // and becomes "1/2,1/3"; (1, 2) starts with a number, leaves text empty and is spelled
        // "1/2" by RatioText below. Text has to be excluded by name because it is a sequence too.
        if (items.size() == 2 && py::isinstance<py::sequence>(items[0]) &&
            !py::isinstance<py::str>(items[0])) {
            text = RatioText(items[0]) + "," + RatioText(items[1]);
        }
    }
    if (text.empty()) text = RatioText(*scale);
    return pipeline::ParseScale(text);
}

// Gives 1:1 when nothing is passed, which is what the array path wants, since an array records no
// aspect. RenderImages tests for None itself before calling, so that its plan stays unset instead
// of being forced to 1:1.
Ratio ParseAspect(const std::optional<py::object>& aspect) {
    if (!aspect || aspect->is_none()) return Ratio{1, 1};
    return pipeline::ParseRatio(RatioText(*aspect), "--pixel-aspect");
}

// A Python value as --set takes it: text as it is, True and False as on
// and off, numbers as Python prints them (the shortest text that reads
// back as the same float).
std::string ValueText(const py::handle& value) {
    // Tested before the general case because str(True) would give "True". Only Python's own bool
    // matches; a NumPy bool is not one and is spelled by str() like any other value.
    if (py::isinstance<py::bool_>(value)) {
        return value.cast<bool>() ? "on" : "off";
    }
    return py::str(value).cast<std::string>();
}

// A value or keyframes as --set's VALUE: {frame: value, ...} or
// [(frame, value), ...] become VALUE@FRAME,VALUE@FRAME,...
std::string AssignmentText(const py::handle& value) {
    // Pairs are kept in the order given, without sorting: {0: 1, 40: 48} becomes "1@0,48@40".
    // Since a list or tuple is read as keyframes, each of its items must itself be a (frame,
    // value) pair, and a bare tuple of numbers is not taken as one value.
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
        // Every entry contains at least the "@", so the text is empty only before the first one
        // and no comma can go missing later.
        if (!text.empty()) text += ",";
        text += ValueText(v) + "@" + py::str(frame).cast<std::string>();
    }
    return text;
}

// ------------------------------------------------------------- images

// The NumPy type of a channel's samples: uint8, uint16, float16 for half,
// float32.
py::dtype DtypeOf(FileType type) {
    // The inverse of TypeOfDtype, and the two must stay in step: FromData copies SampleBytes(type)
    // bytes a sample into an array of this dtype, and Set and the constructor read the type back
    // from the dtype. The dtypes are named by text because C++ has no half type to make one from.
    switch (type) {
        case FileType::UInt8: return py::dtype("uint8");
        case FileType::UInt16: return py::dtype("uint16");
        case FileType::Half: return py::dtype("float16");
        case FileType::Float: return py::dtype("float32");
    }
    return py::dtype("float32");
}

// Unlike ParseDtype it knows float16, because an Image keeps half channels as they are. It reports
// an unknown type as no value and leaves the error to the caller: Plane raises TypeError,
// OutputType a usage error.
std::optional<FileType> TypeOfDtype(const py::dtype& d) {
    if (d.kind() == 'u' && d.itemsize() == 1) return FileType::UInt8;
    if (d.kind() == 'u' && d.itemsize() == 2) return FileType::UInt16;
    if (d.kind() == 'f' && d.itemsize() == 2) return FileType::Half;
    if (d.kind() == 'f' && d.itemsize() == 4) return FileType::Float;
    return std::nullopt;
}

// A file type as dmap's --output-type names it ("half") or as a NumPy
// dtype (np.float16).
std::optional<FileType> OutputType(const std::optional<py::object>& type) {
    if (!type || type->is_none()) return std::nullopt;
    // Text goes to the pipeline's own parser and never to NumPy, so names are those of
    // --output-type, "half" among them; dtype objects take the route below.
    if (py::isinstance<py::str>(*type))
        return pipeline::ParseFileType(type->cast<std::string>());
    std::optional<FileType> t;
    // NumPy raises an error of its own for an object it cannot read as a dtype. Dropping it leaves
    // t without a value, so such an object gets the same sentence as a readable but unsupported
    // dtype such as int32.
    try {
        t = TypeOfDtype(py::dtype::from_args(*type));
    } catch (const py::error_already_set&) {
    }
    if (!t) {
        throw pipeline::UsageError(
            "The output type is uint8, uint16, half or float (or the NumPy "
            "types uint8, uint16, float16, float32), not " +
            py::repr(*type).cast<std::string>() + ".");
    }
    return t;
}

// What --output-type checks against the output's format.
void CheckStored(imageio::Format format, std::optional<FileType> type) {
    // No type given passes: the choice is then made channel by channel later. Both callers run
    // this before the render or the write, so a combination the format cannot store costs no work.
    if (type && !imageio::FormatStores(format, *type)) {
        throw pipeline::UsageError(
            std::string("--output-type ") + imageio::FileTypeName(*type) +
            ": " + imageio::FormatName(format) + " files do not store it.");
    }
}

// The format of an output path, as dmap render checks -o.
imageio::Format OutputFormat(const std::string& path) {
    // The same failure would otherwise surface as an image error. Turning it into a UsageError
    // makes a bad extension a ValueError in Python, in line with the other bad arguments.
    try {
        return imageio::FormatForPath(path);
    } catch (const imageio::ImageError& e) {
        throw pipeline::UsageError(e.what());
    }
}

// (x, y, width, height).
py::tuple WindowTuple(const Rect& r) {
    // The edges are widened before the subtraction because a window may span more than int32_t
    // holds: left -2147483648 and right 2147483647 are a width of 4294967295.
    return py::make_tuple(r.left, r.top, static_cast<int64_t>(r.right) - r.left,
                          static_cast<int64_t>(r.bottom) - r.top);
}

// A window given as (x, y, width, height), or as (x, y) for one of the
// given size. Throws ValueError for any other.
Rect ParseWindow(const py::handle& value, const char* what,
                 std::optional<std::pair<int64_t, int64_t>> size = {}) {
    // With `size` given, the window belongs to pixels that already exist: it can be moved but not
    // resized, and (x, y) is enough. Without it, as for the display window, all four numbers are
    // needed and any size of at least 1 by 1 will do.
    const std::string usage =
        std::string(what) + " takes (x, y, width, height)" +
        (size ? " or (x, y)" : "") +
        ", whole numbers with width and height of at least 1 and every "
        "edge within ±2147483647";
    std::vector<int64_t> v;
    if (py::isinstance<py::sequence>(value) &&
        !py::isinstance<py::str>(value)) {
        for (const auto& item : py::reinterpret_borrow<py::sequence>(value)) {
            // Python's bool is a subclass of int, so it needs a test of its own to be kept out.
            if (!py::isinstance<py::int_>(item) ||
                py::isinstance<py::bool_>(item)) {
                // Clearing matters: (3, 4, 1.5) would otherwise leave [3, 4] behind, which the
                // step below would complete and accept as a move to (3, 4).
                v.clear();
                break;
            }
            v.push_back(item.cast<int64_t>());
        }
    }
    // Completes the short form: (10, 20) for pixels of 100 by 50 becomes (10, 20, 100, 50) and
    // then passes through the same checks as the long form.
    if (size && v.size() == 2) {
        v.push_back(size->first);
        v.push_back(size->second);
    }
    const auto fits = [](int64_t x) {
        return x >= INT32_MIN && x <= INT32_MAX;
    };
    // The count is tested first, which also covers a value that was no sequence and left v empty,
    // so the indexing after it stays in range. Both far edges must fit as well: x 2147483600 with
    // width 100 ends at 2147483700 and is refused although each number fits alone.
    if (v.size() != 4 || v[2] < 1 || v[3] < 1 || !fits(v[0]) || !fits(v[1]) ||
        !fits(v[0] + v[2]) || !fits(v[1] + v[3])) {
        throw py::value_error(usage + ", not " +
                              py::repr(value).cast<std::string>() + ".");
    }
    // Reached with four valid numbers; the long form must repeat the size the pixels have, so a
    // window can never disagree with the arrays it describes.
    if (size && (v[2] != size->first || v[3] != size->second)) {
        throw py::value_error(std::string(what) + " is the pixels' own, " +
                              std::to_string(size->first) + " by " +
                              std::to_string(size->second) + ", not " +
                              std::to_string(v[2]) + " by " +
                              std::to_string(v[3]) + ".");
    }
    // Rect keeps edges, not sizes, and right and bottom lie one past the last pixel: (10, 20, 100,
    // 50) becomes left 10, top 20, right 110, bottom 70.
    return Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                static_cast<int32_t>(v[0] + v[2]),
                static_cast<int32_t>(v[1] + v[3])};
}

// An attribute's values as Python holds them: one number or text alone,
// several as a tuple.
py::object AttributeValue(const imageio::Attribute& a) {
    // Numbers are kept as doubles whatever the attribute's type, so only the type's name tells 3
    // from 3.0. The search is for parts of the name, so that "float[3]" and "matrix44" count as
    // fractional while "int" and "int[2]" come out as Python ints.
    const bool whole = a.type.find("float") == std::string::npos &&
                       a.type.find("double") == std::string::npos &&
                       a.type.find("half") == std::string::npos &&
                       a.type.find("matrix") == std::string::npos &&
                       a.type.find("vector") == std::string::npos &&
                       a.type.find("point") == std::string::npos &&
                       a.type.find("normal") == std::string::npos &&
                       a.type.find("color") == std::string::npos;
    py::list values;
    for (const std::string& t : a.texts) values.append(py::str(t));
    for (double n : a.numbers) {
        if (whole) {
            values.append(py::int_(static_cast<int64_t>(n)));
        } else {
            values.append(py::float_(n));
        }
    }
    // A single value is unwrapped whatever its type says, so an "int[1]" attribute reads as a bare
    // number. An attribute with no values reads as an empty tuple.
    if (values.size() == 1) return values[0];
    return py::tuple(values);
}

// A Python value as an attribute: int, float, str, or a tuple or list of
// one of them (16 numbers are a matrix).
imageio::Attribute AttributeFrom(const std::string& name,
                                 const py::handle& value) {
    // Examples of the type chosen: 3 gives "int", 2.5 gives "float", (1, 2) gives "int[2]", ["a",
    // "b"] gives "string[2]". A list and a tuple are treated alike.
    imageio::Attribute a;
    a.name = name;
    std::vector<py::object> items;
    const bool several =
        (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value));
    if (several) {
        for (const auto& item : py::reinterpret_borrow<py::sequence>(value))
            items.push_back(py::reinterpret_borrow<py::object>(item));
    } else {
        items.push_back(py::reinterpret_borrow<py::object>(value));
    }
    // The flags start true only when there is an item, so an empty tuple ends with all three false
    // and is refused below rather than passing every test by default.
    bool texts = !items.empty(), ints = !items.empty(),
         numbers = !items.empty();
    for (const py::object& item : items) {
        texts = texts && py::isinstance<py::str>(item);
        // Whole numbers also count as numbers, so a mixture is still accepted: (1, 2.5) ends with
        // ints false and numbers true and becomes "float[2]". A bool passes as an int and is
        // stored as 0 or 1.
        ints = ints && py::isinstance<py::int_>(item);
        numbers = numbers && (py::isinstance<py::int_>(item) ||
                              py::isinstance<py::float_>(item));
    }
    if (!texts && !numbers) {
        throw py::value_error("The attribute " + name +
                              " takes a whole number, a number, a "
                              "text, or a tuple of one of them, not " +
                              py::repr(value).cast<std::string>() + ".");
    }
    const std::string base = texts ? "string" : ints ? "int" : "float";
    if (texts) {
        for (const py::object& item : items)
            a.texts.push_back(item.cast<std::string>());
    } else {
        // Ints are stored as doubles too, which hold whole numbers exactly up to 2 to the power
        // 53.
        for (const py::object& item : items)
            a.numbers.push_back(item.cast<double>());
    }
    // A tuple of one keeps its count, so (1.5,) is "float[1]" while 1.5 is "float". Sixteen
    // numbers become "matrix44" even when all are whole; sixteen texts stay "string[16]".
    if (!several) {
        a.type = base;
    } else if (!texts && items.size() == 16) {
        a.type = "matrix44";
    } else {
        a.type = base + "[" + std::to_string(items.size()) + "]";
    }
    return a;
}

// A file's or a render's image: both windows, every channel by name as a
// height × width array of its own type, alpha by name, the attributes.
// planes are C-ordered arrays of the types DtypeOf gives, one for each of
// info.channel_list, always.
class Image {
public:
    // channel_list runs parallel to planes: entry i describes array i, its type must match that
    // array's dtype, and width and height are those of every plane. Code that adds, replaces or
    // removes a channel has to change both and then call Describe.
    imageio::ImageInfo info{};
    // References to NumPy arrays, so copying an Image in C++ shares the samples; Copy() is the one
    // that duplicates them.
    std::vector<py::array> planes;
    std::string alpha;        // the alpha channel's name; "" for none
    bool has_format = false;  // info.format is the file's or the render's

    // Copies the samples into NumPy arrays, so the result does not depend on data's storage
    // afterwards. It must run with the GIL held, which is why the callers read or render inside a
    // released block and call this after it.
    static Image FromData(const imageio::ImageData& data) {
        Image image;
        image.info = data.info;
        image.has_format = true;
        const imageio::ImageInfo& info = data.info;
        // A negative index means the image has no alpha. The name is kept beside the index because
        // names survive the adding and deleting of channels, while indices shift.
        if (info.alpha_channel >= 0)
            image.alpha =
                info.channel_list[static_cast<size_t>(info.alpha_channel)].name;
        const std::vector<py::ssize_t> shape{info.height, info.width};
        for (size_t c = 0; c < info.channel_list.size(); ++c) {
            const FileType type = info.channel_list[c].type;
            py::array plane(DtypeOf(type), shape);
            // Takes the plane as width × height packed samples, the layout that planes also have
            // on the way out in Data(). The factors are widened to size_t before they are
            // multiplied, so a large plane does not overflow 32 bits.
            std::memcpy(plane.mutable_data(), data.planes[c],
                        static_cast<size_t>(info.width) *
                            static_cast<size_t>(info.height) *
                            imageio::SampleBytes(type));
            image.planes.push_back(std::move(plane));
        }
        return image;
    }

    // From height × width × channels samples, or height × width for one
    // channel, or {name: height × width array}.
    Image(const py::object& pixels, const std::optional<py::object>& channels,
          const std::optional<py::object>& data_window,
          const std::optional<py::object>& display_window, bool premultiplied,
          const std::optional<py::dict>& attributes,
          const std::optional<double>& pixel_aspect) {
        // Names and arrays are collected side by side from any of the three input forms, then
        // checked as a whole, and only then written into info. For a dict, names is empty at this
        // point, so that its keys fill it in step with the arrays.
        std::vector<std::string> names = ChannelNames(channels);
        std::vector<py::array> arrays;
        if (py::isinstance<py::dict>(pixels)) {
            if (channels && !channels->is_none()) {
                throw py::value_error(
                    "Channels given as {name: array} take no channels=.");
            }
            // The dict's insertion order becomes the order of the channels. Each name is stored
            // before its array is checked, so that Plane can use it in its message.
            for (const auto& [name, array] :
                 py::reinterpret_borrow<py::dict>(pixels)) {
                names.push_back(py::str(name).cast<std::string>());
                arrays.push_back(Plane(array, names.back()));
            }
        } else {
            if (!py::isinstance<py::array>(pixels)) {
                throw py::type_error(
                    "An image is made of a NumPy array of height × width × "
                    "channels samples, or a {name: height × width array}.");
            }
            const auto a = py::reinterpret_borrow<py::array>(pixels);
            if (a.ndim() != 2 && a.ndim() != 3) {
                throw py::value_error(
                    "An image's array is height × width × channels, or "
                    "height × width for one channel, not of " +
                    std::to_string(a.ndim()) + " dimensions.");
            }
            // A 2-D array counts as one channel, so the naming and counting below need no case of
            // their own for it.
            const py::ssize_t n = a.ndim() == 2 ? 1 : a.shape(2);
            if (names.empty()) {
                // Row n - 1 holds the default names for n channels: two are Y and A, three are R,
                // G and B. The loop stops at n and so never reaches a row's unfilled entries. With
                // five channels or more there is no row, and the caller has to name them.
                static const char* kNames[][4] = {
                    {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
                if (n < 1 || n > 4) {
                    throw py::value_error("Name the " + std::to_string(n) +
                                          " channels with channels=[...].");
                }
                for (py::ssize_t k = 0; k < n; ++k)
                    names.push_back(kNames[n - 1][k]);
            }
            if (static_cast<py::ssize_t>(names.size()) != n) {
                throw py::value_error("The array has " + std::to_string(n) +
                                      " channels and " +
                                      std::to_string(names.size()) + " names.");
            }
            for (py::ssize_t k = 0; k < n; ++k) {
                // Equivalent to a[:, :, k]. For interleaved channels that is a view stepping over
                // the other samples, which Plane packs into an array of its own; a 2-D array
                // already in C order is kept as it is and stays shared with the caller.
                const py::object plane =
                    a.ndim() == 2
                        ? py::object(a)
                        : a[py::make_tuple(
                              py::slice(py::none(), py::none(), py::none()),
                              py::slice(py::none(), py::none(), py::none()),
                              k)];
                arrays.push_back(Plane(plane, names[static_cast<size_t>(k)]));
            }
        }
        // An empty dict gets this far; arrays.front() below needs at least one entry.
        if (arrays.empty()) {
            throw py::value_error("An image has at least one channel.");
        }
        const py::ssize_t h = arrays.front().shape(0);
        const py::ssize_t w = arrays.front().shape(1);
        for (size_t k = 0; k < arrays.size(); ++k) {
            if (arrays[k].shape(0) != h || arrays[k].shape(1) != w) {
                throw py::value_error(
                    "Every channel of an image is " + std::to_string(h) +
                    " by " + std::to_string(w) + ", not " + names[k] + ".");
            }
            // Channels are looked up by name and the first match wins, so a second channel of the
            // same name could never be reached. A dict can produce one as well, since its keys are
            // turned into text: 1 and "1" both become "1".
            for (size_t j = 0; j < k; ++j) {
                if (names[j] == names[k]) {
                    throw py::value_error("Two channels are named " + names[k] +
                                          ".");
                }
            }
        }
        // has_format stays false, so Python sees format as None although a value is stored here.
        // OpenEXR is also what RenderImages falls back on for such an image.
        info.format = imageio::Format::OpenExr;
        info.width = static_cast<int32_t>(w);
        info.height = static_cast<int32_t>(h);
        info.data_window = Rect{0, 0, info.width, info.height};
        if (data_window && !data_window->is_none()) {
            info.data_window =
                ParseWindow(*data_window, "data_window", std::make_pair(w, h));
        }
        // Comes after the data window is settled, because the default display window copies it:
        // data_window=(10, 20) alone puts both windows at (10, 20). A display window that is given
        // may differ in size and place; nothing requires it to contain the pixels.
        info.display_window = info.data_window;
        if (display_window && !display_window->is_none())
            info.display_window =
                ParseWindow(*display_window, "display_window");
        // The dereference relies on Plane, which let through only dtypes that TypeOfDtype knows.
        for (size_t k = 0; k < arrays.size(); ++k) {
            info.channel_list.push_back(
                {names[k], *TypeOfDtype(arrays[k].dtype())});
        }
        planes = std::move(arrays);
        // Only a channel called exactly "A" is taken as alpha; "diffuse.A" is not. Another channel
        // can be chosen later through the alpha property.
        for (const std::string& name : names) {
            if (name == "A") alpha = name;
        }
        // Stored before Describe runs, which withdraws it again when the image turned out to have
        // no alpha.
        info.premultiplied = premultiplied;
        set_pixel_aspect(pixel_aspect);
        Describe();
        imageio::ChangeAttributes(info, {}, {});
        // Comes last because set_attributes works out its changes against what info already
        // yields, windows and pixel aspect included. None leaves those attributes alone, while an
        // empty dict asks for every one of them to be erased.
        if (attributes) set_attributes(*attributes);
    }

    // For FromData, which fills in the members itself. It is not bound to Python, where an image
    // always goes through the checks of the other constructor.
    Image() = default;

    // The image as the pipeline reads it, its arrays held until it is
    // done with (released under the GIL, from whichever thread).
    std::shared_ptr<const imageio::ImageData> Data() const {
        // The planes are raw pointers into the NumPy arrays, with no copy of the samples. The GIL
        // must be held here. Setting or deleting a channel later leaves this object intact, since
        // it holds the arrays it started with, but writing into those arrays in place changes what
        // a running render reads.
        auto data = std::make_shared<imageio::ImageData>();
        data->info = info;
        for (const py::array& plane : planes)
            data->planes.push_back(plane.data());
        // Copying the vector takes a new reference to each array, and those references are what
        // keep the pointers in planes valid. They are given back only when the last owner of
        // storage lets go, which can happen inside a block without the GIL, hence the acquire in
        // the deleter.
        auto* held = new std::vector<py::array>(planes);
        data->storage = std::shared_ptr<const void>(held, [](const void* p) {
            py::gil_scoped_acquire gil;
            delete static_cast<const std::vector<py::array>*>(p);
        });
        return data;
    }

    int32_t width() const { return info.width; }
    int32_t height() const { return info.height; }
    py::tuple shape() const {
        return py::make_tuple(info.height, info.width, planes.size());
    }

    py::tuple data_window() const { return WindowTuple(info.data_window); }
    void set_data_window(const py::object& window) {
        // Moves the pixels only: passing the present size lets ParseWindow refuse any other. The
        // display window does not follow.
        info.data_window = ParseWindow(window, "data_window",
                                       std::make_pair(info.width, info.height));
    }
    py::tuple display_window() const {
        return WindowTuple(info.display_window);
    }
    void set_display_window(const py::object& window) {
        info.display_window = ParseWindow(window, "display_window");
    }

    std::vector<std::string> channels() const {
        std::vector<std::string> names;
        for (const imageio::ChannelDesc& ch : info.channel_list)
            names.push_back(ch.name);
        return names;
    }
    py::dict channel_types() const {
        py::dict types;
        for (const imageio::ChannelDesc& ch : info.channel_list)
            types[py::str(ch.name)] = imageio::FileTypeName(ch.type);
        return types;
    }
    std::vector<std::string> layers() const {
        // Each layer is listed once, in the order of first appearance: channels R, diffuse.R, G,
        // diffuse.G give "" and "diffuse".
        std::vector<std::string> list;
        for (const imageio::ChannelDesc& ch : info.channel_list) {
            const std::string l = LayerOf(ch.name);
            if (std::find(list.begin(), list.end(), l) == list.end())
                list.push_back(l);
        }
        return list;
    }

    std::optional<std::string> alpha_name() const {
        if (alpha.empty()) return std::nullopt;
        return alpha;
    }
    void set_alpha(const std::optional<std::string>& name) {
        // An unknown name raises KeyError before anything changes. None clears the alpha, and
        // Describe then also turns premultiplied off; choosing an alpha again later does not turn
        // it back on.
        if (name && IndexOf(*name) < 0) throw py::key_error(*name);
        alpha = name.value_or("");
        Describe();
    }

    bool premultiplied() const { return info.premultiplied; }
    void set_premultiplied(bool value) {
        // Without an alpha channel the request is dropped without an error and the property still
        // reads False, so alpha has to be set first.
        info.premultiplied = value && info.alpha_channel >= 0;
    }

    std::optional<double> pixel_aspect() const {
        // A stored value of 0 stands for "not recorded". Written as a negated comparison, the test
        // also sends NaN to None.
        if (!(info.pixel_aspect > 0)) return std::nullopt;
        return info.pixel_aspect;
    }
    void set_pixel_aspect(const std::optional<double>& value) {
        // The negated form refuses NaN, for which both comparisons are false. Both bounds are
        // exclusive, and None is stored as 0, which the getter turns back into None.
        if (value && !(*value > 0 && *value < 1e6)) {
            throw py::value_error(
                "pixel_aspect takes a number above 0, or None.");
        }
        info.pixel_aspect = value.value_or(0.0);
    }

    std::optional<std::string> format() const {
        if (!has_format) return std::nullopt;
        return std::string(imageio::FormatName(info.format));
    }
    std::string part() const {
        return info.parts.empty()
                   ? std::string()
                   : info.parts[static_cast<size_t>(info.part)].name;
    }
    void set_part(const std::string& name) {
        // An image made in memory has no list of parts, so naming it creates one with a single
        // entry. For an image read from a multi-part file, info.part picks the entry and the other
        // names stay as they were.
        if (info.parts.empty()) info.parts = {{name, info.channel_list}};
        info.parts[static_cast<size_t>(info.part)].name = name;
    }
    std::vector<std::string> parts() const {
        std::vector<std::string> names;
        for (const imageio::PartDesc& p : info.parts) names.push_back(p.name);
        return names;
    }

    py::dict attributes() const {
        // Built anew on each call, so changing the returned dict does not change the image:
        // img.attributes["x"] = 1 is lost, whereas assigning a whole dict to the property goes
        // through set_attributes.
        py::dict d;
        for (const imageio::Attribute& a : imageio::AttributesOf(info))
            d[py::str(a.name)] = AttributeValue(a);
        return d;
    }
    // Replaces the attributes with d's: those whose values are as they
    // were keep their types; the others take the types of their values.
    void set_attributes(const py::dict& d) {
        // Works out a difference rather than rewriting everything. With {"a": 1, "b": 2} now and
        // {"a": 1, "c": "x"} given, b is erased, c is set and a is left untouched. All values are
        // converted before info is changed, so one bad value leaves the image as it was.
        std::vector<imageio::Attribute> set;
        std::vector<std::string> erase;
        const py::dict now = attributes();
        for (const auto& [key, value] : now) {
            if (!d.contains(key)) erase.push_back(py::str(key));
        }
        for (const auto& [key, value] : d) {
            // Equality is Python's own: 2 equals 2.0, so a float attribute given back as an int
            // keeps its float type. A list never equals a tuple, so [1, 2] given for a stored (1,
            // 2) is set again with the type of its items.
            if (now.contains(key) &&
                py::reinterpret_borrow<py::object>(now[key]).equal(
                    py::reinterpret_borrow<py::object>(value))) {
                continue;
            }
            set.push_back(AttributeFrom(py::str(key), value));
        }
        imageio::ChangeAttributes(info, set, erase);
    }

    // Returns the stored array itself, not a copy, so writing into it changes the image. It need
    // not be the object that was assigned: an array that was not in C order was replaced by a
    // packed copy.
    py::array Get(const std::string& name) const {
        const int32_t i = IndexOf(name);
        if (i < 0) throw py::key_error(name);
        return planes[static_cast<size_t>(i)];
    }
    void Set(const std::string& name, const py::object& array) {
        // Type, shape and size are all checked before the image is touched. The image's size is
        // fixed once it is made, so a new channel must match it exactly.
        py::array plane = Plane(array, name);
        if (plane.shape(0) != info.height || plane.shape(1) != info.width) {
            throw py::value_error("Every channel of this image is " +
                                  std::to_string(info.height) + " by " +
                                  std::to_string(info.width) +
                                  " (height by width), not " +
                                  std::to_string(plane.shape(0)) + " by " +
                                  std::to_string(plane.shape(1)) + ".");
        }
        const FileType type = *TypeOfDtype(plane.dtype());
        const int32_t i = IndexOf(name);
        // Replacing a channel keeps its position and may change its type; a new name goes to the
        // end of both lists. A new "A" becomes the alpha only if no alpha is chosen yet, so an
        // image whose alpha is another channel keeps that one.
        if (i >= 0) {
            planes[static_cast<size_t>(i)] = plane;
            info.channel_list[static_cast<size_t>(i)].type = type;
        } else {
            planes.push_back(plane);
            info.channel_list.push_back({name, type});
            if (name == "A" && alpha.empty()) alpha = name;
        }
        Describe();
    }
    void Delete(const std::string& name) {
        const int32_t i = IndexOf(name);
        if (i < 0) throw py::key_error(name);
        // Width, height and the render's input all presume a channel, so the last one cannot be
        // removed.
        if (planes.size() == 1) {
            throw py::value_error("An image keeps at least one channel.");
        }
        // Both lists lose the same index, which keeps them parallel. If the removed channel was
        // the alpha, its name is cleared as well and Describe then drops premultiplied; otherwise
        // Describe finds the alpha at its new place.
        planes.erase(planes.begin() + i);
        info.channel_list.erase(info.channel_list.begin() + i);
        if (name == alpha) alpha.clear();
        Describe();
    }
    bool Contains(const std::string& name) const { return IndexOf(name) >= 0; }

    // The channels named (every one by default) as one height × width ×
    // channels array of their common type.
    py::array Pixels(const std::optional<py::object>& which) const {
        // An empty list of names counts as none given and selects every channel. The order asked
        // for is the order of the result, so ["B", "R"] puts B at index 0.
        std::vector<std::string> names = ChannelNames(which);
        if (names.empty()) names = channels();
        py::list list;
        for (const std::string& name : names) list.append(Get(name));
        // stack copies the samples, so unlike img["R"] the result does not write through to the
        // image. The axis -1 puts the channels last. Mixed types are promoted by NumPy: uint8 with
        // float16 gives float16, uint16 with float16 gives float32.
        return py::module_::import("numpy").attr("stack")(list, -1);
    }
    // A layer's channels in the image's order ("" the channels without a
    // layer: R, G, B, A, Z).
    py::array Layer(const std::string& name) const {
        py::list list;
        for (const imageio::ChannelDesc& ch : info.channel_list) {
            // The whole layer name has to match, so "diffuse" does not take in a channel
            // "diffuse.left.R", whose layer is "diffuse.left".
            if (LayerOf(ch.name) == name) list.append(Get(ch.name));
        }
        // NumPy's stack would fail on an empty list with an error about arrays; this one names the
        // layers that exist.
        if (list.empty()) {
            throw py::key_error(
                "The image has no layer " + name + "; its layers are " +
                py::str(py::cast(layers())).cast<std::string>() + ".");
        }
        return py::module_::import("numpy").attr("stack")(list, -1);
    }

    Image Copy() const {
        // The member copy still shares every array with the original, so each is then replaced by
        // a NumPy copy. ndarray.copy() gives C order, which keeps the rule that planes are packed.
        Image copy = *this;
        for (py::array& plane : copy.planes)
            plane = py::array(plane.attr("copy")());
        return copy;
    }

    std::string Repr() const {
        std::string text = "<dmap.Image ";
        // The part's name tells the parts of a multi-part file apart.
        if (!part().empty()) text += "\"" + part() + "\" ";
        text += std::to_string(info.width) + "×" + std::to_string(info.height) +
                " at (" + std::to_string(info.data_window.left) + ", " +
                std::to_string(info.data_window.top) + ")";
        const Rect& d = info.display_window;
        // The display window's size is worked out in 64 bits for the same reason as in
        // WindowTuple.
        text += " in " +
                std::to_string(static_cast<int64_t>(d.right) - d.left) + "×" +
                std::to_string(static_cast<int64_t>(d.bottom) - d.top) +
                " at (" + std::to_string(d.left) + ", " +
                std::to_string(d.top) + "):";
        for (const imageio::ChannelDesc& ch : info.channel_list)
            text += " " + ch.name + ":" + imageio::FileTypeName(ch.type);
        if (info.premultiplied) text += ", premultiplied";
        return text + ">";
    }

private:
    // Splits at the last dot, so "left.diffuse.R" belongs to the layer "left.diffuse" and a plain
    // "R" to the layer "".
    static std::string LayerOf(const std::string& name) {
        const size_t dot = name.rfind('.');
        return dot == std::string::npos ? std::string() : name.substr(0, dot);
    }

    // The index is good for planes as well as for channel_list. -1 means no such channel, and
    // callers test for it before casting to size_t.
    int32_t IndexOf(const std::string& name) const {
        for (size_t i = 0; i < info.channel_list.size(); ++i) {
            if (info.channel_list[i].name == name)
                return static_cast<int32_t>(i);
        }
        return -1;
    }

    // Must follow every change of the channels or of the alpha's name, since an index stored in
    // info goes stale: deleting channel 0 of R, G, B, A moves A from 3 to 2. The premultiplied
    // flag is saved across the call, so its value is the one the image had, cleared only when no
    // alpha is left.
    void Describe() {
        const bool premultiplied = info.premultiplied;
        imageio::DescribeChannels(info, alpha);
        info.premultiplied = premultiplied && info.alpha_channel >= 0;
    }

    // A channel's samples: a height × width array of uint8, uint16,
    // float16 or float32, in C order (copied into it when it was not).
    static py::array Plane(const py::handle& object, const std::string& name) {
        if (!py::isinstance<py::array>(object)) {
            throw py::type_error("The channel " + name +
                                 " is a NumPy array of height × width "
                                 "samples.");
        }
        const auto a = py::reinterpret_borrow<py::array>(object);
        // Tested before the shape, so an int32 array of the wrong shape gets the TypeError about
        // its samples. The constructor and Set rely on this test when they dereference
        // TypeOfDtype's result.
        if (!TypeOfDtype(a.dtype())) {
            throw py::type_error("The channel " + name +
                                 " holds uint8, uint16, float16 or "
                                 "float32 samples, not " +
                                 a.dtype().attr("name").cast<std::string>() +
                                 ".");
        }
        if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 1) {
            throw py::value_error("The channel " + name +
                                  " is height × width samples, at least "
                                  "one of each.");
        }
        // Holds each side to 536870911, so the casts of width and height to int32_t in the
        // constructor cannot overflow.
        if (a.shape(0) > INT32_MAX / 4 || a.shape(1) > INT32_MAX / 4) {
            throw py::value_error("The channel " + name + " is too large.");
        }
        // Returns the same array when it is already in C order, in which case the image and the
        // caller share its samples; any other array is copied.
        return py::module_::import("numpy").attr("ascontiguousarray")(a);
    }

public:
    // Names as a list or as "R,G,B"; none when not given.
    static std::vector<std::string> ChannelNames(
        const std::optional<py::object>& channels) {
        std::vector<std::string> names;
        if (!channels || channels->is_none()) return names;
        if (py::isinstance<py::str>(*channels)) {
            const auto text = channels->cast<std::string>();
            size_t start = 0;
            // The loop also runs when start equals the length, so that a trailing comma yields an
            // empty name: "R,G," gives "R", "G" and "", and the check at the end refuses it. For
            // "R,G", start goes 0, 2, 4 and ends past the length of 3. Spaces are kept, so "R, G"
            // asks for a channel " G".
            while (start <= text.size()) {
                const size_t comma =
                    std::min(text.find(',', start), text.size());
                names.push_back(text.substr(start, comma - start));
                start = comma + 1;
            }
        } else {
            for (const auto& item :
                 py::reinterpret_borrow<py::iterable>(*channels))
                names.push_back(py::str(item).cast<std::string>());
        }
        for (const std::string& n : names) {
            if (n.empty()) {
                throw py::value_error("Channel names are not empty.");
            }
        }
        return names;
    }
};

// A Python warning with dmap's sentence; raises it where warnings are
// errors.
void Warn(const std::string& message) {
    // Calls into Python and so needs the GIL. That is why the render and write callbacks only
    // collect their sentences, and this runs after the released block has ended.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0)
        throw py::error_already_set();
}

// The format a path or an extension names ("exr", ".exr", "out.exr").
imageio::Format FormatNamed(const std::string& text) {
    // Brings the three spellings to something FormatForPath can read: "exr" and ".exr" both become
    // "image.exr", and "out.exr" stays as it is. front() is reached only when a dot was found, so
    // the text is not empty there.
    const std::string path = text.find('.') == std::string::npos
                                 ? "image." + text
                             : text.front() == '.' ? "image" + text
                                                   : text;
    try {
        return imageio::FormatForPath(path);
    } catch (const imageio::ImageError&) {
        throw pipeline::UsageError(
            "format takes the extension of a format written (exr, tif, png, "
            "dpx, jpg, ...; docs/image-files.md lists them all), not \"" +
            text + "\".");
    }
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
    // search.own lists this extension's places in order of preference, so the installed module
    // must be pushed before the build's own. front_end and how_to_name are this caller's wording
    // for the search.
    pipeline::ModuleSearch search;
    search.front_end = "the Python module dmap";
    search.how_to_name = "give dmap.Effect(path)";
    Dl_info info{};
    // When the loader cannot tell which file the address belongs to, the installed place is left
    // out and the search goes on with the others.
    if (dladdr(&kAddressInExtension, &info) != 0 && info.dli_fname != nullptr) {
        // The configured directory is taken relative to the extension's own directory, and
        // lexically_normal folds any ".." in the text without looking at the disk: /a/b/ext.so
        // with ../c gives /a/c/ and the module's file name.
        search.own.push_back((fs::path(info.dli_fname).parent_path() /
                              DMAP_PYTHON_MODULE_DIR_FROM_EXTENSION /
                              pipeline::ModuleFileName())
                                 .lexically_normal()
                                 .string());
    }
    search.own.push_back(DMAP_PYTHON_DEFAULT_MODULE);
    // An empty path stands for "none named", so Effect("") behaves like Effect().
    return pipeline::LoadModule(path.value_or(""), search);
}

// A thread count as dmap render --threads takes it; anything else is a
// usage error, so a ValueError.
int32_t CheckedThreads(int64_t threads) {
    // The argument arrives as 64 bits so that a number too large for int32_t still gets this
    // sentence; the cast below is made only once the range is known.
    if (threads < 0 || threads > minihost::kMaxThreads) {
        throw py::value_error(
            "threads takes 0 (every core) or a number of threads from 1 to " +
            std::to_string(minihost::kMaxThreads) + ", not " +
            std::to_string(threads) + ".");
    }
    return static_cast<int32_t>(threads);
}

// Owns one loaded module and one instance of its effect. Renders take mutex_ shared and may
// overlap; a change of a value or of the threads takes it alone. Every method that locks releases
// the GIL first: a thread that waited for the mutex with the GIL held would stall a render that
// needs the GIL to finish, and neither could go on. The lock is declared after the release, so it
// is also given up before the GIL is taken back.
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
        // Taken exclusively, so the text is fetched while no render uses the instance; a call
        // during a long render waits for its end.
        std::unique_lock lock(mutex_);
        return instance_.About();
    }

    py::list Params() const {
        py::list list;
        for (const minihost::ParamInfo& p : instance_.params()) {
            // The parameter with index 0 is left out, so a position in the list is not the
            // parameter's index; the "index" entry keeps the host's numbering.
            if (p.index == 0) continue;
            py::dict d;
            d["index"] = p.index;
            d["name"] = pipeline::AddressOf(p);
            d["kind"] = pipeline::KindName(p.kind);
            d["label"] = p.name.empty() ? p.label : p.name;
            // A layer parameter takes an image rather than a value, so there is no default to
            // spell out.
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
        // The name may be given as a number: set(3, 0.5) becomes "3=0.5" and goes through the same
        // parser as text from the command line.
        const std::string text =
            py::str(name).cast<std::string>() + "=" + AssignmentText(value);
        // Parsed in full before the lock is taken, so a bad name or value raises at once, without
        // waiting for a render and with the instance unchanged.
        const pipeline::Assignment a =
            pipeline::ParseAssignment(instance_.params(), text);
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        pipeline::ApplyAssignments({a}, instance_);
    }

    int32_t threads() const { return instance_.threads(); }
    void set_threads(int64_t threads) {
        // Checked before waiting for the lock, so a bad number fails even while a render is
        // running.
        const int32_t checked = CheckedThreads(threads);
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        instance_.SetThreads(checked);
    }

    // A sequence of one frame. Wrapping the input in a list of its own matters when it is already
    // a list: the outer list is then the frames and the inner one the parts of a multi-part image,
    // instead of the parts being taken for frames.
    py::object Render(const py::object& input, const py::object& map,
                      int32_t frame, std::optional<int32_t> depth,
                      const std::optional<py::object>& scale,
                      const std::optional<py::object>& pixel_aspect,
                      const std::optional<py::object>& dtype,
                      const std::optional<py::object>& channels,
                      const std::optional<std::string>& layer,
                      const std::optional<std::string>& format) {
        py::list frames;
        frames.append(frame);
        py::list inputs, maps;
        inputs.append(input);
        maps.append(map);
        const py::list out =
            RenderSequence(inputs, maps, frames, depth, scale, pixel_aspect,
                           dtype, channels, layer, format);
        return out[0];
    }

    py::list RenderSequence(const py::object& inputs, const py::object& maps,
                            const std::optional<py::object>& frames_arg,
                            std::optional<int32_t> depth_arg,
                            const std::optional<py::object>& scale_arg,
                            const std::optional<py::object>& aspect_arg,
                            const std::optional<py::object>& dtype_arg,
                            const std::optional<py::object>& channels_arg,
                            const std::optional<std::string>& layer_arg,
                            const std::optional<std::string>& format_arg) {
        // Settles the frames first, then takes one of two paths: plain arrays go through
        // RenderArrays and give arrays, and anything that involves a dmap.Image goes through
        // RenderImages and gives images.
        const std::vector<py::object> input_items = Items(inputs, "input");
        const std::vector<py::object> map_items = Items(maps, "map");
        std::vector<int32_t> frames;
        if (frames_arg && !frames_arg->is_none()) {
            frames = frames_arg->cast<std::vector<int32_t>>();
        } else {
            // The longer list sets the count, so one input with 24 maps renders frames 0 to 23.
            // Frame numbers that are given are used as they stand and may start anywhere or skip.
            const size_t n = std::max(input_items.size(), map_items.size());
            for (size_t i = 0; i < n; ++i) {
                frames.push_back(static_cast<int32_t>(i));
            }
        }
        for (const auto* list : {&input_items, &map_items}) {
            // Three frames take one or three inputs and, separately, one or three maps; two of
            // either are refused. The indexing further on depends on this: a list of one is read
            // at 0, any other at the frame's position.
            if (list->size() != 1 && list->size() != frames.size()) {
                throw py::value_error("Give one image for every frame (" +
                                      std::to_string(frames.size()) +
                                      "), or one for all, not " +
                                      std::to_string(list->size()) + ".");
            }
        }
        // One image, list of parts or image option is enough to move the whole call to the image
        // path. With arrays as inputs and a dmap.Image as map, the arrays are wrapped as images
        // and the result is a dmap.Image.
        bool images = (channels_arg && !channels_arg->is_none()) || layer_arg ||
                      format_arg;
        for (const auto* list : {&input_items, &map_items}) {
            for (const py::object& item : *list)
                images = images || py::isinstance<Image>(item) || IsParts(item);
        }
        py::list result;
        if (images) {
            std::vector<std::vector<Image>> outs = RenderImages(
                input_items, map_items, frames, depth_arg, scale_arg,
                aspect_arg, dtype_arg, channels_arg, layer_arg, format_arg);
            for (size_t k = 0; k < outs.size(); ++k) {
                // A multi-part input gives the list of the parts written,
                // any other the one image.
                const py::object& input =
                    input_items[input_items.size() == 1 ? 0 : k];
                if (IsParts(input)) {
                    py::list parts;
                    for (Image& part : outs[k])
                        parts.append(py::cast(std::move(part)));
                    result.append(parts);
                } else {
                    result.append(py::cast(std::move(outs[k].front())));
                }
            }
            return result;
        }
        // Every array is checked before any is rendered, so a bad last frame costs no render time.
        std::vector<Pixels> input_pixels, map_pixels;
        for (const py::object& item : input_items)
            input_pixels.push_back(ToPixels(item, "input"));
        for (const py::object& item : map_items)
            map_pixels.push_back(ToPixels(item, "map"));
        for (py::array& out :
             RenderArrays(input_pixels, map_pixels, frames, depth_arg,
                          scale_arg, aspect_arg, dtype_arg)) {
            result.append(std::move(out));
        }
        return result;
    }

private:
    // Arrays of colour in, arrays of colour out, converted as image files
    // of the same samples are.
    std::vector<py::array> RenderArrays(
        const std::vector<Pixels>& input_pixels,
        const std::vector<Pixels>& map_pixels,
        const std::vector<int32_t>& frames, std::optional<int32_t> depth_arg,
        const std::optional<py::object>& scale_arg,
        const std::optional<py::object>& aspect_arg,
        const std::optional<py::object>& dtype_arg) {
        const pipeline::Scale scale = ParseScale(scale_arg);
        const Ratio aspect = ParseAspect(aspect_arg);
        // Without a depth, the first input alone decides for the whole sequence; later inputs and
        // the maps are converted to it. Items never returns an empty list, so index 0 exists.
        const Depth d =
            depth_arg ? pipeline::ParseDepth(*depth_arg)
                      : imageio::DepthHolding(input_pixels[0].layout.type);
        const FileType out_type =
            ParseDtype(dtype_arg).value_or(NaturalType(d));

        const int32_t map_index = pipeline::MapLayerIndex(instance_);
        // Asked before the images are built, so a depth the module does not take fails before any
        // pixels are converted.
        pipeline::CheckDepth(instance_, d);
        std::vector<std::shared_ptr<const minihost::Image>> input_images,
            map_images;
        // Converted once for each array, not for each frame: a single map for 100 frames is one
        // image that all the jobs share.
        for (const Pixels& p : input_pixels) {
            input_images.push_back(ToImage(p, d));
        }
        for (const Pixels& p : map_pixels) {
            map_images.push_back(ToImage(p, d));
        }

        // Sized before the render so that each finished frame moves into its own slot. Frames may
        // then finish in any order, and the vector never grows while it is being written.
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
        // Outside the released block, since making NumPy arrays needs the GIL. The slots are read
        // in order, so the results follow the frames asked for.
        for (const minihost::Image& out : outputs) {
            result.push_back(ToArray(out, out_type));
        }
        return result;
    }

    // Images of every channel in, the images dmap render would write out:
    // for each frame, the parts of its output.
    std::vector<std::vector<Image>> RenderImages(
        const std::vector<py::object>& input_items,
        const std::vector<py::object>& map_items,
        const std::vector<int32_t>& frames, std::optional<int32_t> depth_arg,
        const std::optional<py::object>& scale_arg,
        const std::optional<py::object>& aspect_arg,
        const std::optional<py::object>& dtype_arg,
        const std::optional<py::object>& channels_arg,
        const std::optional<std::string>& layer_arg,
        const std::optional<std::string>& format_arg) {
        // Every input becomes a list of parts, a single image being a list of one. Items refuses
        // an empty list, so inputs.front().front() below always exists.
        std::vector<std::vector<Image>> inputs;
        for (const py::object& item : input_items) {
            std::vector<py::object> parts{item};
            if (IsParts(item)) parts = Items(item, "input");
            inputs.push_back(AsImages(parts, "input"));
        }
        // Maps are not unpacked into parts: a list given as one frame's map reaches ToPixels and
        // raises its TypeError.
        const std::vector<Image> maps = AsImages(map_items, "map");
        pipeline::RenderPlan plan;
        plan.scale = ParseScale(scale_arg);
        // Aspect and depth are set only when given. Left unset, they are the pipeline's to choose
        // from the images, which know more than a bare array does.
        if (aspect_arg && !aspect_arg->is_none())
            plan.pixel_aspect = ParseAspect(aspect_arg);
        if (depth_arg) plan.depth = pipeline::ParseDepth(*depth_arg);
        const Image& first = inputs.front().front();
        // The order is the format asked for, then the one the first input was read from or
        // rendered for, then OpenEXR. An image made in memory has has_format false and so takes
        // the last.
        const imageio::Format format = format_arg ? FormatNamed(*format_arg)
                                       : first.has_format
                                           ? first.info.format
                                           : imageio::Format::OpenExr;
        // This path reads dtype through OutputType, so "half" and np.float16 are accepted here,
        // although the array path refuses them.
        plan.file_type = OutputType(dtype_arg);
        CheckStored(format, plan.file_type);
        plan.channels = Image::ChannelNames(channels_arg);
        plan.layer = layer_arg;

        // Made while the GIL is still held, as Data() requires, and once for each image, so an
        // input shared by all frames is shared by pointer. These lists outlive the render and keep
        // the NumPy buffers in place until it has ended.
        std::vector<std::vector<std::shared_ptr<const imageio::ImageData>>>
            input_data;
        for (const std::vector<Image>& parts : inputs) {
            input_data.emplace_back();
            for (const Image& image : parts)
                input_data.back().push_back(image.Data());
        }
        std::vector<std::shared_ptr<const imageio::ImageData>> map_data;
        for (const Image& image : maps) map_data.push_back(image.Data());
        std::vector<pipeline::ImageFrame> jobs;
        for (size_t k = 0; k < frames.size(); ++k) {
            jobs.push_back({frames[k],
                            input_data[input_data.size() == 1 ? 0 : k],
                            map_data[map_data.size() == 1 ? 0 : k]});
        }
        std::vector<std::string> warnings;
        std::vector<std::vector<imageio::ImageData>> outputs;
        {
            py::gil_scoped_release release;
            std::shared_lock lock(mutex_);
            // The callback only stores the sentence, because it runs without the GIL, which a
            // Python warning needs.
            outputs = pipeline::RenderImages(
                plan, instance_, jobs, format,
                [&](const std::string& w) { warnings.push_back(w); });
        }
        // Comes before the results are built. Where warnings are set to raise, the first one ends
        // the call here and the rendered frames are dropped.
        for (const std::string& w : warnings) Warn(w);
        std::vector<std::vector<Image>> result;
        for (const std::vector<imageio::ImageData>& parts : outputs) {
            result.emplace_back();
            for (const imageio::ImageData& out : parts)
                result.back().push_back(Image::FromData(out));
        }
        return result;
    }

    // dmap.Image objects as they are, arrays of colour as straight images.
    static std::vector<Image> AsImages(const std::vector<py::object>& items,
                                       const char* what) {
        std::vector<Image> images;
        for (const py::object& item : items) {
            if (py::isinstance<Image>(item)) {
                // A copy of the Image that shares its arrays, so no samples are duplicated.
                images.push_back(item.cast<const Image&>());
            } else {
                // Arrays are held to ToPixels' rules here as well: three or four channels of
                // uint8, uint16 or float32. The constructor then names them R, G, B and perhaps A
                // by their count, and false marks the colour as not multiplied by alpha.
                const Pixels p = ToPixels(item, what);
                images.emplace_back(p.array, std::nullopt, std::nullopt,
                                    std::nullopt, false, std::nullopt,
                                    std::nullopt);
            }
        }
        return images;
    }

    // A list or tuple of images: the parts of one multi-part input.
    static bool IsParts(const py::handle& item) {
        // Looks at the container only; what it holds is checked later, when its items are turned
        // into images.
        return py::isinstance<py::list>(item) ||
               py::isinstance<py::tuple>(item);
    }

    // One image for every frame, or one for all.
    static std::vector<py::object> Items(const py::object& object,
                                         const char* what) {
        std::vector<py::object> items;
        // An array has to be caught first because it also answers to Python's sequence protocol
        // and would be split along its first axis, one row for each "frame". An object that is no
        // sequence is taken as a single item, and its type is judged later.
        if (py::isinstance<py::array>(object) ||
            py::isinstance<Image>(object) ||
            !py::isinstance<py::sequence>(object)) {
            items.push_back(object);
            return items;
        }
        for (const auto& item : py::reinterpret_borrow<py::sequence>(object)) {
            items.push_back(py::reinterpret_borrow<py::object>(item));
        }
        // Callers read the first item without a test of their own, which this makes possible.
        if (items.empty()) {
            throw py::value_error(std::string("No ") + what + " image given.");
        }
        return items;
    }

    // Used under mutex_ for renders, for About and for changes of values or threads.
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

py::array ReadColour(const std::string& path) {
    // Declared outside the released block and filled inside it: the extents are known only once
    // the file is open, and the array has to be made after the GIL is back.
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
        // Widened before subtracting, since edges near both ends of int32_t are further apart than
        // it can hold: -2000000000 to 2000000000 is 4000000000 across.
        const int64_t wide = int64_t{covered.right} - covered.left;
        const int64_t high = int64_t{covered.bottom} - covered.top;
        if (wide > minihost::kMaxExtent || high > minihost::kMaxExtent) {
            throw imageio::ImageError("Cannot read \"" + path + "\": it is " +
                                      std::to_string(wide) + " by " +
                                      std::to_string(high) +
                                      " pixels, more than the host addresses.");
        }
        // ToArray gives float32 for half files, and every half value is exact in it.
        type =
            info.file_type == FileType::Half ? FileType::Float : info.file_type;
        // Only the data window is allocated; the display window counted just for the check above.
        image.emplace(LosslessDepth(type), info.width, info.height);
        reader.Read(*image->world(), image->depth());
    }
    return ToArray(*image, type);
}

// The part of a file named or numbered, as --part names it.
int32_t PartNamed(const std::string& path, const py::object& part) {
    // Reads the description of the file without its pixels, since only the list of parts is
    // needed.
    const imageio::ImageInfo info = imageio::ProbeImage(path);
    const auto n = static_cast<int64_t>(info.parts.size());
    std::string names;
    for (const imageio::PartDesc& p : info.parts)
        names += (names.empty() ? "" : ", ") +
                 (p.name.empty() ? std::string("(unnamed)") : p.name);
    // A number is an index from 0. A bool is kept out of that branch, so that True is not read as
    // part 1, and goes on to be looked up as a name.
    if (py::isinstance<py::int_>(part) && !py::isinstance<py::bool_>(part)) {
        const auto i = part.cast<int64_t>();
        if (i < 0 || i >= n) {
            throw pipeline::UsageError("part " + std::to_string(i) + ": \"" +
                                       path + "\" has " + std::to_string(n) +
                                       " part" + (n == 1 ? "" : "s") +
                                       ", numbered from 0.");
        }
        return static_cast<int32_t>(i);
    }
    const std::string name = py::str(part).cast<std::string>();
    const int32_t i = imageio::PartIndex(info, name);
    if (i < 0) {
        throw pipeline::UsageError("part " + name + ": \"" + path +
                                   "\" has no part of that name; its parts "
                                   "are " +
                                   names + ".");
    }
    return i;
}

// One part of a file as an image.
Image ReadPart(const std::string& path, int32_t part) {
    // Declared outside the released block so that FromData can build its arrays with the GIL held
    // again. The extent is checked on the probed description, before ReadImageData reads any
    // pixels.
    imageio::ImageData data;
    {
        py::gil_scoped_release release;
        const imageio::ImageInfo info = imageio::ProbeImage(path, part);
        const Rect covered = imageio::CoveredWindow(info);
        const int64_t wide = int64_t{covered.right} - covered.left;
        const int64_t high = int64_t{covered.bottom} - covered.top;
        if (wide > minihost::kMaxExtent || high > minihost::kMaxExtent) {
            throw imageio::ImageError("Cannot read \"" + path + "\": it is " +
                                      std::to_string(wide) + " by " +
                                      std::to_string(high) +
                                      " pixels, more than the host addresses.");
        }
        data = imageio::ReadImageData(path, part);
    }
    return Image::FromData(data);
}

// Two results from one function: a colour array when neither image nor part is given, otherwise a
// dmap.Image. Naming a part is enough for the second form, even with image=False.
py::object ReadImage(const std::string& path, bool whole,
                     const std::optional<py::object>& part_arg) {
    if (!whole && !part_arg) return ReadColour(path);
    const int32_t part = part_arg ? PartNamed(path, *part_arg) : 0;
    Image image = ReadPart(path, part);
    // Warns only when the choice was left open; read_image(path, part=0) reads the same part
    // without a warning. The list starts at 1 because part 0 is the one read.
    if (!part_arg && image.info.parts.size() > 1) {
        std::string others;
        for (size_t i = 1; i < image.info.parts.size(); ++i) {
            const std::string& name = image.info.parts[i].name;
            others += (others.empty() ? "" : ", ") +
                      (name.empty() ? std::string("(unnamed)") : name);
        }
        Warn(path + ": the file's parts " + others +
             " are left out: read_image reads one part, the first unless "
             "part= names another; read_parts reads them all.");
    }
    return py::cast(std::move(image));
}

// Goes through ReadPart for each index, so every part is probed and held to the size limit
// separately, and a failure in any of them ends the call without a partial list.
std::vector<Image> ReadParts(const std::string& path) {
    const auto parts =
        static_cast<int32_t>(imageio::ProbeImage(path).parts.size());
    std::vector<Image> images;
    for (int32_t part = 0; part < parts; ++part)
        images.push_back(ReadPart(path, part));
    return images;
}

// Writes one array of colour. The samples are copied into an image while the GIL is held, and only
// the write itself runs without it. If the write throws, the GIL is taken back as the stack
// unwinds, so the error can still be raised in Python.
void WriteColour(const std::string& path, const py::object& array,
                 const std::optional<std::string>& file_type,
                 const std::string& compression) {
    const Pixels p = ToPixels(array, "image");
    const Depth depth = LosslessDepth(p.layout.type);
    imageio::WriteOptions options;
    // The array's own type is the default only where the format can store it; otherwise file_type
    // stays as WriteOptions sets it. An explicit file_type comes after and wins over both.
    if (imageio::FormatStores(imageio::FormatForPath(path), p.layout.type)) {
        options.file_type = p.layout.type;
    }
    if (file_type) options.file_type = pipeline::ParseFileType(*file_type);
    options.compression = compression;
    const auto image = ToImage(p, depth);
    py::gil_scoped_release release;
    imageio::WriteImage(path, *image->world(), depth, options);
}

void WriteImage(const std::string& path, const py::object& image,
                const std::optional<py::object>& file_type,
                const std::optional<std::string>& compression) {
    // Compression, extension and type are all checked before the image is looked at, so a bad
    // option is reported first and nothing has been written by then.
    if (compression) pipeline::CheckCompression(*compression);
    const imageio::Format format = OutputFormat(path);
    const std::optional<FileType> type = OutputType(file_type);
    CheckStored(format, type);
    std::vector<std::shared_ptr<const imageio::ImageData>> parts;
    if (py::isinstance<py::list>(image) || py::isinstance<py::tuple>(image)) {
        for (const auto& item : py::reinterpret_borrow<py::sequence>(image)) {
            if (!py::isinstance<Image>(item)) {
                throw py::type_error(
                    "The parts of a multi-part file are dmap.Image objects, "
                    "not " +
                    py::str(py::type::of(item).attr("__name__"))
                        .cast<std::string>() +
                    ".");
            }
            // Data() keeps the arrays alive on its own, so the parts stay valid while the GIL is
            // released below.
            parts.push_back(item.cast<const Image&>().Data());
        }
        if (parts.empty()) {
            throw py::value_error(
                "A multi-part file is written from a list of one "
                "dmap.Image or more, not an empty one.");
        }
    } else if (py::isinstance<Image>(image)) {
        parts.push_back(image.cast<const Image&>().Data());
    } else {
        // WriteColour takes the type as text, so the parsed one is turned back into its name. Here
        // "" means that no compression was named.
        std::optional<std::string> name;
        if (type) name = imageio::FileTypeName(*type);
        WriteColour(path, image, name, compression.value_or(""));
        return;
    }
    std::vector<std::string> warnings;
    {
        py::gil_scoped_release release;
        pipeline::WriteImageData(
            path, parts, type, compression.value_or(""),
            [&](const std::string& w) { warnings.push_back(w); });
    }
    // The write has finished by now, so where warnings are set to raise, the caller sees an
    // exception although the file is on disk.
    for (const std::string& w : warnings) Warn(w);
}

}  // namespace
}  // namespace dmap::python

// Python's None reaches the functions as an empty optional. They are all entered with the GIL
// held, and those that render or do long file work release it themselves, which is why no call
// guard appears in the bindings.
PYBIND11_MODULE(dmap, m) {
    using dmap::python::Effect;
    namespace pipeline = dmap::pipeline;
    m.doc() =
        "The Displacement Map effect: load the module, set its parameters "
        "by name (with keyframes) and render NumPy images.";
    m.attr("__version__") = DMAP_VERSION_STRING;

    // Static so that the translator below, which captures nothing, can reach it, and so that it
    // lasts as long as the extension is loaded.
    static py::exception<std::runtime_error> error(m, "Error",
                                                   PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        // The order of the handlers decides the Python type. pybind11's builtin exceptions derive
        // from std::runtime_error, so they have to be passed on first or a TypeError would turn
        // into dmap.Error. UsageError is likewise caught ahead of the general case, to become a
        // ValueError. Exceptions that match none of the three leave the translator for pybind11 to
        // handle.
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

    // Arguments after kw_only() must be named in Python, so render(a, b, 0, 16) works by position
    // but layer and format never do. The order of the names given here has to follow the C++
    // parameters.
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
             py::arg("dtype") = py::none(), py::kw_only(),
             py::arg("channels") = py::none(), py::arg("layer") = py::none(),
             py::arg("format") = py::none(),
             R"(Renders one frame.

input, map: dmap.Image, or H × W × 3 or 4 arrays of uint8, uint16 or
float32 samples, straight alpha, converted as image files of the same
samples are. depth: 8, 16 or 32, by default the input's (uint8 8, uint16
16, half and float32 32). scale: "1/2", (1, 2) or ((1, 2), (1, 3)).
pixel_aspect: "2/1" or (2, 1); by default the input image's, else 1.

Arrays in give an H' × W' × 4 RGBA array of the result, straight alpha, of
dtype (uint8, uint16 or float32, by default after the depth).

A dmap.Image in (or channels, layer or format given) gives the dmap.Image
that `dmap render` writes to a file of format: its windows, every channel
it keeps by name and type (dtype: uint8, uint16, float16 or float32, or
"half", as --output-type; by default each channel's own where the format
stores it), alpha as that file stores it, the input's attributes.
channels: the channels rendered and kept, ["R", "Z"] or "R,Z", as
--channels; layer: the layer rendered as colour, as --layer; format: the
output file's extension ("exr", "png"), by default the input's own format
(OpenEXR for an image made in memory). What dmap would warn about is a
UserWarning. The GIL is released while the frame renders.

input may be a list of dmap.Image, the parts of a multi-part file (as
read_parts gives them): they are rendered as dmap render renders that
file, and the result is the list of the parts it writes (every part, or
those with the channels named; one for a format without parts).)")
        .def("render_sequence", &Effect::RenderSequence, py::arg("inputs"),
             py::arg("maps"), py::arg("frames") = py::none(),
             py::arg("depth") = py::none(), py::arg("scale") = py::none(),
             py::arg("pixel_aspect") = py::none(),
             py::arg("dtype") = py::none(), py::kw_only(),
             py::arg("channels") = py::none(), py::arg("layer") = py::none(),
             py::arg("format") = py::none(),
             R"(Renders frames, at once where the module allows it.

inputs, maps: a list of images or arrays, one for each frame, or one for
every frame; a frame's input may be a list of parts, as render() takes it,
and its result is then a list. frames: the frame numbers, by default 0,
1, ... Returns a list of results; the other arguments are those of
render().)");

    using dmap::python::Image;
    // Only the full constructor is bound. Properties without a setter, such as width, channels and
    // layers, are derived from the stored channels and change through item assignment or deletion.
    py::class_<Image>(m, "Image", R"(An image as a file holds it.

Image(pixels, channels=None, data_window=None, display_window=None,
      premultiplied=False, attributes=None, pixel_aspect=None)

pixels: an H × W × C array (or H × W for one channel) of uint8, uint16,
float16 (half) or float32 samples, or {name: H × W array}. channels: the
channels' names, ["R", "G", "B", "A", "Z"] or "R,G,B,A,Z"; by default Y,
YA, RGB or RGBA. Windows are (x, y, width, height): the data window is
where the pixels lie (x, y alone will do), the display window the frame
they belong to (by default the data window). premultiplied: colour is
stored multiplied by alpha (the channel named A). attributes: a dict of
the file's attributes.

img["Z"] is one channel, an H × W array (changing it changes the image);
img["Z"] = array sets or adds one, del img["Z"] removes one.
img.pixels(["R", "G", "B"]) and img.layer("diffuse") stack channels into an
H × W × C array.)")
        .def(py::init<const py::object&, const std::optional<py::object>&,
                      const std::optional<py::object>&,
                      const std::optional<py::object>&, bool,
                      const std::optional<py::dict>&,
                      const std::optional<double>&>(),
             py::arg("pixels"), py::arg("channels") = py::none(),
             py::arg("data_window") = py::none(),
             py::arg("display_window") = py::none(),
             py::arg("premultiplied") = false,
             py::arg("attributes") = py::none(),
             py::arg("pixel_aspect") = py::none())
        .def_property_readonly("width", &Image::width,
                               "The data window's width.")
        .def_property_readonly("height", &Image::height,
                               "The data window's height.")
        .def_property_readonly("shape", &Image::shape,
                               "(height, width, channels).")
        .def_property("data_window", &Image::data_window,
                      &Image::set_data_window,
                      "(x, y, width, height): where the pixels lie. Set "
                      "(x, y) or (x, y, width, height) to move them.")
        .def_property("display_window", &Image::display_window,
                      &Image::set_display_window,
                      "(x, y, width, height): the frame the pixels belong "
                      "to.")
        .def_property_readonly("channels", &Image::channels,
                               "The channels' names in the image's order.")
        .def_property_readonly("channel_types", &Image::channel_types,
                               "{name: 'uint8', 'uint16', 'half' or "
                               "'float'}.")
        .def_property_readonly("layers", &Image::layers,
                               "The layers of the channels' names: '' for "
                               "R, G, B, A, Z; 'diffuse' for diffuse.R.")
        .def_property("alpha", &Image::alpha_name, &Image::set_alpha,
                      "The alpha channel's name, or None.")
        .def_property("premultiplied", &Image::premultiplied,
                      &Image::set_premultiplied,
                      "Colour is stored multiplied by alpha (as OpenEXR "
                      "stores it).")
        .def_property("pixel_aspect", &Image::pixel_aspect,
                      &Image::set_pixel_aspect,
                      "The pixel aspect the file records, or None.")
        .def_property_readonly("format", &Image::format,
                               "The format of the file read or rendered "
                               "for ('OpenEXR'), or None.")
        .def_property("part", &Image::part, &Image::set_part,
                      "The name of the file's part this is; set it to name "
                      "the part written in a multi-part file.")
        .def_property_readonly("parts", &Image::parts,
                               "The names of the parts of the file read.")
        .def_property("attributes", &Image::attributes, &Image::set_attributes,
                      "The file's attributes as a dict; set a dict to "
                      "change them.")
        .def("__getitem__", &Image::Get, py::arg("name"))
        .def("__setitem__", &Image::Set, py::arg("name"), py::arg("array"))
        .def("__delitem__", &Image::Delete, py::arg("name"))
        .def("__contains__", &Image::Contains, py::arg("name"))
        .def("pixels", &Image::Pixels, py::arg("channels") = py::none(),
             "The channels named (all by default) as one H × W × C array of "
             "their common type.")
        .def("layer", &Image::Layer, py::arg("name"),
             "A layer's channels, in the image's order, as one H × W × C "
             "array.")
        .def("copy", &Image::Copy, "A copy with pixels of its own.")
        .def("__repr__", &Image::Repr);

    // The Python argument `image` is the C++ parameter `whole`. The result is a plain object
    // because its type depends on the arguments.
    m.def("read_image", &dmap::python::ReadImage, py::arg("path"),
          py::arg("image") = false, py::arg("part") = py::none(),
          R"(Reads an image file as dmap reads it.

read_image(path) gives its colour: an H × W × 4 array of the data window's
samples exactly, uint8, uint16, or float32 for half and float files;
straight alpha (premultiplied files are divided by it).

read_image(path, image=True) gives a dmap.Image: both windows, every channel
by name in its own type (half as float16), alpha as the file stores it, the
attributes. part: the part of a multi-part OpenEXR file, by name or number
(the first by default); giving it gives a dmap.Image too.)");
    m.def("read_parts", &dmap::python::ReadParts, py::arg("path"),
          "Reads every part of an image file, in the file's order, as a list "
          "of dmap.Image (one for a file of one part), each with its name "
          "(part), windows, channels and attributes.");
    // Both optional arguments default to None, which leaves the choice of type and compression to
    // the writer.
    m.def("write_image", &dmap::python::WriteImage, py::arg("path"),
          py::arg("image"), py::arg("file_type") = py::none(),
          py::arg("compression") = py::none(),
          R"(Writes an image file as dmap writes a render.

image: a dmap.Image, written with every channel the format keeps by its
name and type, both windows, alpha as the format stores it (multiplied or
divided as needed) and its attributes; what the format cannot keep is a
UserWarning. Or an H × W × 3 or 4 array, written as RGBA straight colour:
formats that store it premultiplied (OpenEXR, DPX, BMP, ...) get it
multiplied by alpha. The format is the extension's. file_type: uint8,
uint16, half or float (or a NumPy dtype), by default each channel's own
where the format stores it. compression: as dmap's --compression
("zip", "dwaa:45"); by default the one the image's file had, where the
format has it.

image may be a list of dmap.Image: the parts of one multi-part OpenEXR
file, in order, each under its part name (names required and distinct),
each with its own windows, channels, attributes and compression, the
pixel aspect the first's. A format without parts gets the first, and a
warning names the others. Written from read_parts, or from a render of
parts, it is the file dmap render writes.)");
}
