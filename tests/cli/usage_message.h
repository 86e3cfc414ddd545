// SPDX-License-Identifier: Apache-2.0
// The message of a usage error, for tests of dmap's argument checks.
#pragma once

#include "cli/errors.h"

#include <functional>
#include <string>

namespace dmap::cli::test {

// The message of the UsageError that f throws, or "(no error)".
inline std::string UsageMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace dmap::cli::test
