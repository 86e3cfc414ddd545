// SPDX-License-Identifier: Apache-2.0
// What `dmap render` does on SIGINT and SIGTERM: no temporary file is left
// behind.
#pragma once

namespace dmap::cli {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after, and starts one thread that waits for them: on either it
// removes the temporaries of the outputs being written and exits with
// 128 + the signal (130 for SIGINT, 143 for SIGTERM). Also ignores
// SIGXFSZ, so that a file-size limit fails a write with a message instead
// of killing the process. Called as a render starts, before any other
// thread does.
void HandleInterruptions();

}  // namespace dmap::cli
