// SPDX-License-Identifier: Apache-2.0
// The compression table, as OpenImageIO 2.4's writers handle them.
#include "imageio/compression.h"
#include "imageio/image_io_internal.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <vector>

namespace dmap::imageio {

namespace {

// A compression name and the levels it takes after a colon: none when
// min_level > max_level.
struct Method {
    const char* name;
    // The default range of 1 to 0 is empty, so an entry giving only a name, such as {"lzw"}, takes
    // no level.
    int64_t min_level = 1;
    int64_t max_level = 0;
    const char* level_meaning = "";
};

// Formats absent here store their pixels one way only: "none".
std::vector<Method> MethodsOf(Format format) {
    switch (format) {
        case Format::Tiff:
            return {{"none"},
                    {"lzw"},
                    {"zip", 1, 9, "deflate's level"},
                    {"packbits"}};
        case Format::OpenExr:
            return {{"none"},
                    {"rle"},
                    {"zip", 1, 9, "deflate's level"},
                    {"zips", 1, 9, "deflate's level"},
                    {"piz"},
                    {"pxr24"},
                    {"b44"},
                    {"b44a"},
                    {"dwaa", 0, 999999999, "the quantization level"},
                    {"dwab", 0, 999999999, "the quantization level"}};
        case Format::Png: return {{"zip", 0, 9, "deflate's level"}};
        case Format::Jpeg: return {{"jpeg", 1, 100, "the quality"}};
        case Format::WebP:
            return {{"webp", 1, 100, "the quality"}, {"lossless"}};
        case Format::Targa: return {{"none"}, {"rle"}};
        default: return {{"none"}};
    }
}

std::string Listed(const std::vector<Method>& methods) {
    std::string list;
    for (size_t i = 0; i < methods.size(); ++i) {
        const Method& m = methods[i];
        // The last name is joined with " or ", the others with commas: TIFF's list reads "none,
        // lzw, zip[:1-9] or packbits".
        if (i > 0) list += i + 1 == methods.size() ? " or " : ", ";
        list += m.name;
        if (m.min_level <= m.max_level) {
            list += "[:" + std::to_string(m.min_level) + "-" +
                    std::to_string(m.max_level) + "]";
        }
    }
    return list;
}

}  // namespace

std::string CompressionProblem(Format format, const std::string& compression) {
    if (compression.empty()) return {};
    const std::vector<Method> methods = MethodsOf(format);
    const std::string takes =
        std::string(FormatName(format)) + " takes " + Listed(methods) + ".";
    const size_t colon = compression.find(':');
    // Without a colon, find gives npos and substr takes the whole string. The split is at the
    // first colon, so "zip:6:1" leaves "6:1" as its level, which the digit check refuses.
    const std::string name = compression.substr(0, colon);
    for (const Method& m : methods) {
        if (name != m.name) continue;
        if (colon == std::string::npos) return {};
        const std::string level = compression.substr(colon + 1);
        // Nine digits are enough for 999999999, the highest level in the table, and keep
        // std::stoll below from throwing on overflow. An empty level, as in "zip:", is refused,
        // and so is a sign.
        bool digits = !level.empty() && level.size() <= 9;
        for (char c : level) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        }
        const int64_t value = digits ? std::stoll(level) : -1;
        // Tested before the range, because "lzw:5" would otherwise be told of a range from 1 to 0
        // with no meaning to name.
        if (m.min_level > m.max_level) {
            return "the compression " + name + " takes no level; " + takes;
        }
        if (!digits || value < m.min_level || value > m.max_level) {
            return "the compression " + name + " takes " + m.level_meaning +
                   " from " + std::to_string(m.min_level) + " to " +
                   std::to_string(m.max_level) + ", not " + level + ".";
        }
        return {};
    }
    return "unknown compression \"" + name + "\" for " + FormatName(format) +
           " files; " + takes;
}

std::string CarriedCompression(Format format, const Metadata& from) {
    std::string carried(from.attributes.get_string("compression"));
    if (carried.empty()) return {};
    // The library reads the DWA quantization level into an attribute of
    // its own and, written without it, would fall back to its default.
    const float level =
        from.attributes.get_float("openexr:dwaCompressionLevel", -1.0f);
    // A missing attribute reads as -1 and fails the range test, leaving the bare name. NaN,
    // infinities and fractions are turned away too, which keeps the cast below exact: 45.0 on
    // "dwaa" gives "dwaa:45".
    if ((carried == "dwaa" || carried == "dwab") && std::isfinite(level) &&
        level >= 0.0f && level <= 1.0e9f && level == std::floor(level)) {
        // The cast to an integer matters for the text: a float would print as "45.000000", and
        // CompressionProblem refuses the point.
        carried += ":" + std::to_string(static_cast<int64_t>(level));
    }
    // The source may be of another format, so name and level are checked against the target's
    // table: TIFF's "zip" carries over to PNG, while "lzw" gives an empty string.
    if (!CompressionProblem(format, carried).empty()) return {};
    return carried;
}

}  // namespace dmap::imageio
