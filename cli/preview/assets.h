// SPDX-License-Identifier: Apache-2.0
// The preview page's files, built into dmap from cli/preview/page/.
#pragma once

#include <string_view>

namespace dmap::cli::preview {

extern const std::string_view kAsset_PageHtml;
extern const std::string_view kAsset_PageCss;
extern const std::string_view kAsset_PageJs;

}  // namespace dmap::cli::preview
