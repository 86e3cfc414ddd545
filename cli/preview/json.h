// SPDX-License-Identifier: Apache-2.0
// The little JSON the preview's page reads: strings escaped, objects built
// from members whose values are already JSON text.
#pragma once

#include <string>
#include <string_view>

namespace dmap::cli::preview {

// text as a JSON string: quotes, backslashes and control characters
// escaped; other bytes, UTF-8 included, as they are.
std::string JsonString(std::string_view text);

class JsonObject {
public:
    // value is JSON text: a JsonString, a number, an array, an object.
    void Add(std::string_view key, const std::string& value);
    std::string Text() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};

}  // namespace dmap::cli::preview
