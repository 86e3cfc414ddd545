// SPDX-License-Identifier: Apache-2.0
// How a render's request fails apart from every other failure: what a
// user asked for that is not valid, which each front end reports in its
// own terms (dmap's exit status 2, Python's ValueError).
#pragma once

#include <stdexcept>

namespace dmap::pipeline {

// A request that cannot be carried out as written: an unknown parameter, a
// bad value, a malformed range. Its text is a whole sentence that says
// what is valid. Failures of the module, the host or a file are other
// std::runtime_errors (minihost::Error, imageio::ImageError).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dmap::pipeline
