// SPDX-License-Identifier: Apache-2.0
#include "cli/preview/json.h"

#include <cstdio>

namespace dmap::cli::preview {

// Builds JSON text by plain appending: keys pass through the string escaper, while member values
// are pasted in as given, so the caller must already have made them valid JSON.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 would compare as negative and be
                // escaped as a control character without the cast.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x",
                                  static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

void JsonObject::Add(std::string_view key, const std::string& value) {
    if (!members_.empty()) members_ += ',';
    members_ += JsonString(key) + ":" + value;
}

}  // namespace dmap::cli::preview
