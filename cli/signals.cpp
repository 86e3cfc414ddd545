// SPDX-License-Identifier: Apache-2.0
// SIGINT and SIGTERM through a thread of their own, which may take locks
// and free nothing in a hurry as a signal handler could not.
#include "cli/signals.h"

#include "imageio/image_io.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace dmap::cli {

void HandleInterruptions() {
    ::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        imageio::AbandonTemporaries();
        ::_exit(128 + signal);
    }).detach();
}

}  // namespace dmap::cli

#if defined(__SANITIZE_THREAD__)
// An interrupted render ends on purpose without joining its threads;
// ThreadSanitizer would report each as leaked.
extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_options() {
    return "report_thread_leaks=0";
}
#endif
