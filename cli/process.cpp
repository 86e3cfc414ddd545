// SPDX-License-Identifier: Apache-2.0
// Programs run through posix_spawnp with pipes for their output.
#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs a program with its two output streams on pipes: it spawns the child, drains both pipes from
// one poll loop until each ends or the deadline passes, then reaps the child. Draining both
// together keeps a child that fills one pipe from blocking while the other is being read. The exit
// status is taken last, and only from a child that exited before the deadline.
extern char** environ;

namespace dmap::cli {

namespace {

// A pipe's two ends, closed when it goes out of scope.
struct Pipe {
    // -1 marks an end that is not open, so Close and the destructor never close the same
    // descriptor twice.
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("Cannot make a pipe: ") +
                                     std::strerror(errno) + ".");
        }
    }
    ~Pipe() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    void Close(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
};

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
    ProgramResult result;
    if (args.empty()) return result;
    // posix_spawnp wants mutable char pointers; argv points into these copies, which must stay
    // unchanged until the spawn.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& s : copies) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    // The duplicates do not inherit O_CLOEXEC, so they survive the exec while the pipe's original
    // descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; status stays -1 here.
    if (spawned != 0) {
        result.err =
            "cannot run " + args[0] + ": " + std::strerror(spawned) + "\n";
        return result;
    }
    // A read reports end of file only when no write end is left open, the parent's included.
    out.Close(1);
    err.Close(1);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        // Worked out anew each round, so neither interruptions nor steady output push the deadline
        // back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors; the Pipe still owns the real one and closes it.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace dmap::cli
