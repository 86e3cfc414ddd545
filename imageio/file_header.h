// SPDX-License-Identifier: Apache-2.0
// A part's header as the image library describes it, held by the callers
// of the image worker, which never load the library: the very fields of
// the library's header (its ImageSpec), so that the worker hands back the
// header it read and builds the header a writer describes, field for field.
// Types and attributes are the library's utility types (TypeDesc,
// ParamValue), which its small utility library holds.
#pragma once

#include <OpenImageIO/paramlist.h>
#include <OpenImageIO/typedesc.h>

#include <string>
#include <string_view>
#include <vector>

namespace dmap::imageio {

struct FileHeader {
    using TypeDesc = OIIO_NAMESPACE::TypeDesc;

    // The library's empty header.
    FileHeader() = default;
    // The library's header of width by height pixels of channels samples
    // of format, its display window the same at 0, 0: as the library has
    // it before its channels are named, alpha is the fourth of four or
    // more channels.
    FileHeader(int width, int height, int channels, TypeDesc format);

    // The data window, its display window (full_) and tiles (0: none).
    int x = 0, y = 0, z = 0;
    int width = 0, height = 0, depth = 1;
    int full_x = 0, full_y = 0, full_z = 0;
    int full_width = 0, full_height = 0, full_depth = 0;
    int tile_width = 0, tile_height = 0, tile_depth = 1;
    int nchannels = 0;
    int alpha_channel = -1, z_channel = -1;
    bool deep = false;
    TypeDesc format;  // of every channel, unless channelformats
    std::vector<TypeDesc> channelformats;  // one per channel, or none
    std::vector<std::string> channelnames;
    OIIO_NAMESPACE::ParamValueList extra_attribs;

    TypeDesc channelformat(int channel) const {
        return channel >= 0 && channel < static_cast<int>(channelformats.size())
                   ? channelformats[static_cast<size_t>(channel)]
                   : format;
    }

    // Sets an attribute as the library's header does: the first of that
    // name in any case takes the new name, type and value; else it is
    // added at the end.
    void attribute(std::string_view name, TypeDesc type, const void* value);
    void attribute(std::string_view name, int value);
    void attribute(std::string_view name, float value);
    void attribute(std::string_view name, std::string_view value);
    // Removes every attribute of that name in any case.
    void erase_attribute(std::string_view name);
};

}  // namespace dmap::imageio
