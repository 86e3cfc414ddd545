// SPDX-License-Identifier: Apache-2.0
// The library header's defaults and its handling of attributes by name.
#include "imageio/file_header.h"

#include <OpenImageIO/strutil.h>
#include <OpenImageIO/ustring.h>

#include <algorithm>

namespace dmap::imageio {

namespace OIIO = OIIO_NAMESPACE;

// The full size starts out equal to the pixel size. Alpha is taken to be the fourth channel, index
// 3, and -1 stands for none when there are fewer than four.
FileHeader::FileHeader(int width_, int height_, int channels, TypeDesc type)
    : width(width_),
      height(height_),
      full_width(width_),
      full_height(height_),
      full_depth(1),
      nchannels(channels),
      alpha_channel(channels >= 4 ? 3 : -1),
      format(type) {
    // The library names channels R, G, B, A, channel4, ... (a lone one
    // Y) until they are named.
    if (channels == 1) {
        channelnames.emplace_back("Y");
        return;
    }
    const char* const first[] = {"R", "G", "B", "A"};
    for (int c = 0; c < channels; ++c) {
        channelnames.emplace_back(c < 4 ? std::string(first[c])
                                        : "channel" + std::to_string(c));
    }
}

void FileHeader::attribute(std::string_view name, TypeDesc type,
                           const void* value) {
    if (name.empty()) return;
    // UNKNOWN matches an entry of any type and false ignores case, so setting a name again
    // replaces its value, type and spelling in place instead of adding a duplicate.
    const auto found = extra_attribs.find(name, TypeDesc::UNKNOWN, false);
    if (found != extra_attribs.end()) {
        found->init(name, type, 1, value);
    } else {
        extra_attribs.emplace_back(name, type, 1, value);
    }
}

void FileHeader::attribute(std::string_view name, int value) {
    // ParamValue copies the value by default, so the address of a parameter is enough here.
    attribute(name, TypeDesc::INT, &value);
}

void FileHeader::attribute(std::string_view name, float value) {
    attribute(name, TypeDesc::FLOAT, &value);
}

void FileHeader::attribute(std::string_view name, std::string_view value) {
    // The library holds a STRING value as a ustring, so the pointer passed is to the ustring and
    // not to its characters.
    const OIIO::ustring text(value);
    attribute(name, TypeDesc::STRING, &text);
}

void FileHeader::erase_attribute(std::string_view name) {
    // Ignores case as the lookup in attribute does, and removes every match while the remaining
    // entries keep their order.
    const auto gone = std::remove_if(extra_attribs.begin(), extra_attribs.end(),
                                     [&](const OIIO::ParamValue& p) {
                                         return OIIO::Strutil::iequals(
                                             p.name().string(), name);
                                     });
    extra_attribs.erase(gone, extra_attribs.end());
}

}  // namespace dmap::imageio
