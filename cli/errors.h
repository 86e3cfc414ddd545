// SPDX-License-Identifier: Apache-2.0
// dmap's exit statuses: usage errors apart from every other failure.
#pragma once

#include "pipeline/pipeline.h"

namespace dmap::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a render, a module or a file failed
inline constexpr int kExitUsage = 2;  // the command line asks for nothing valid

// A command line that asks for nothing valid is the pipeline's UsageError.
using pipeline::UsageError;

}  // namespace dmap::cli
