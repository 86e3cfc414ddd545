// SPDX-License-Identifier: Apache-2.0
// How dmap fails: usage errors apart from every other failure, for the exit
// status.
#pragma once

#include <stdexcept>

namespace dmap::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a render, a module or a file failed
inline constexpr int kExitUsage = 2;  // the command line asks for nothing valid

// A command line that cannot be carried out as written: an unknown
// parameter, a bad value, a malformed range. Its text is a whole sentence
// that says what is valid.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dmap::cli
