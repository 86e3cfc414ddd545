// SPDX-License-Identifier: Apache-2.0
// The text of a test host's format_text callback, shared by the recording
// host and the Windows DLL host: "%ld" takes an int32_t, "%s" inserts text
// verbatim, "%%" is a percent; the result is cut to the message buffer.
#pragma once

#include "host/effect_api.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace dmap::test {

inline void FormatHostText(char* buffer, const char* format, va_list args) {
    std::string text;
    for (const char* p = format; *p != '\0'; ++p) {
        if (std::strncmp(p, "%ld", 3) == 0) {
            text += std::to_string(va_arg(args, int32_t));
            p += 2;
        } else if (std::strncmp(p, "%s", 2) == 0) {
            text += va_arg(args, const char*);
            p += 1;
        } else if (std::strncmp(p, "%%", 2) == 0) {
            text += '%';
            p += 1;
        } else {
            text += *p;
        }
    }
    text.resize(std::min<size_t>(text.size(), COMMAND_MESSAGE_SIZE - 1));
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

}  // namespace dmap::test
