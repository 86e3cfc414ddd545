// SPDX-License-Identifier: Apache-2.0
// Field for field: both are the library's header.
#include "imageio/library_header.h"

namespace dmap::imageio {

namespace {

// Every field from one header into the other.
template <class To, class From>
void CopyHeader(To& to, const From& from) {
    // Rows are counted from this origin: with y = 10, LibraryReader::ReadRows asks the library for
    // scanline 10 to get row 0.
    to.x = from.x;
    to.y = from.y;
    to.z = from.z;
    to.width = from.width;
    to.height = from.height;
    to.depth = from.depth;
    to.full_x = from.full_x;
    to.full_y = from.full_y;
    to.full_z = from.full_z;
    to.full_width = from.full_width;
    to.full_height = from.full_height;
    to.full_depth = from.full_depth;
    to.tile_width = from.tile_width;
    to.tile_height = from.tile_height;
    to.tile_depth = from.tile_depth;
    to.nchannels = from.nchannels;
    to.alpha_channel = from.alpha_channel;
    to.z_channel = from.z_channel;
    to.deep = from.deep;
    to.format = from.format;
    // Empty where every channel is of type format; ReadRows and WriteRows convert rows themselves
    // only when it is empty.
    to.channelformats = from.channelformats;
    to.channelnames = from.channelnames;
    to.extra_attribs = from.extra_attribs;
}

}  // namespace

// A field that CopyHeader does not list keeps the library's default here, without any error.
OIIO_NAMESPACE::ImageSpec LibraryHeader(const FileHeader& header) {
    OIIO_NAMESPACE::ImageSpec spec;
    CopyHeader(spec, header);
    return spec;
}

// Runs the same list the other way, so each field in it must have the same name in both types.
FileHeader CallerHeader(const OIIO_NAMESPACE::ImageSpec& header) {
    FileHeader caller;
    CopyHeader(caller, header);
    return caller;
}

}  // namespace dmap::imageio
