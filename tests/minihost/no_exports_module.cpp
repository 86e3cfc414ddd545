// SPDX-License-Identifier: Apache-2.0
// A loadable module that exports no entry point, for the host's load errors.
namespace {

int Nothing() { return 0; }

}  // namespace

int (*minihost_test_unused)() = Nothing;
