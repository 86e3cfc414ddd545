// SPDX-License-Identifier: Apache-2.0
// The message of a usage error, for tests of the pipeline's checks.
#pragma once

#include "pipeline/pipeline.h"

#include <functional>
#include <string>

namespace dmap::pipeline::test {

// The message of the UsageError that f throws, or "(no error)".
inline std::string UsageMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace dmap::pipeline::test
