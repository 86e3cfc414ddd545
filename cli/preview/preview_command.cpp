// SPDX-License-Identifier: Apache-2.0
// `dmap preview`'s options, and the run that serves until told to stop.
#include "cli/preview/preview_command.h"

#include "cli/errors.h"
#include "cli/preview/server.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace dmap::cli::preview {

namespace {

// SIGINT and SIGTERM held back from every thread the preview starts, and
// waited for by the main thread, so the server stops between requests.
class StopSignals {
public:
    // Keeps the mask found on entry for the destructor. A signal that arrives while blocked stays
    // pending until Wait takes it.
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    // The mask belongs to the calling thread, so the object must be destroyed on the thread that
    // made it.
    ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits up to 100 ms; the signal taken, or 0.
    int Wait() const {
        const timespec timeout{0, 100'000'000};
        const int signal = sigtimedwait(&set_, nullptr, &timeout);
        // sigtimedwait gives -1 both when the time runs out and when another signal's handler
        // interrupts it; either becomes 0 and the caller's loop asks again.
        return signal > 0 ? signal : 0;
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
};

}  // namespace

// CLI11 keeps references to the fields of s and fills them while parsing, so s must outlive the
// parse.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewSettings& s) {
    CLI::App* sub = app.add_subcommand(
        "preview",
        "Serves a page that renders INPUT displaced by MAP as its controls "
        "move, and shows the `dmap render` command for what it shows.");
    sub->add_option("INPUT", s.input, "The layer to displace, as for render")
        ->required();
    sub->add_option("MAP", s.map, "The displacement map, as for render")
        ->required();
    sub->add_option("-o,--output", s.output,
                    "Where the page's Write button renders to (default "
                    "displaced.png)");
    // One value per flag: in "-s A=1 in.png" the second word is left for INPUT, and further
    // settings need a further -s.
    sub->add_option("-s,--set", s.sets,
                    "NAME=VALUE to start from, as for render")
        ->allow_extra_args(false);
    sub->add_option("--frames", s.frames,
                    "The frames the page may show, as for render (default: "
                    "the INPUT frames on disk)");
    sub->add_option("--depth", s.depth, "8, 16 or 32 to start from");
    sub->add_option("--scale", s.scale, "Downsampling to start from");
    sub->add_option("--pixel-aspect", s.pixel_aspect,
                    "Pixel width over height to start from");
    sub->add_option("--threads", s.threads,
                    "Threads for the pixels (default 0: every core)")
        ->check(CLI::Range(0, 1024));
    sub->add_option("--listen", s.listen,
                    "The address to serve on (default 127.0.0.1, this "
                    "machine only)");
    sub->add_option("--port", s.port, "The port (default 0: a free one)");
    return sub;
}

// The order of the locals sets the teardown: the server goes first, then the signal mask is
// restored, and the session, which the server holds by reference, goes last.
void RunPreview(const PreviewSettings& settings,
                std::shared_ptr<const minihost::Module> module,
                std::ostream& out, std::ostream& err) {
    Session session(settings, std::move(module));
    // Before the server and the renders start their threads, which inherit
    // the mask.
    const StopSignals signals;
    // Construction already binds, so a port of 0 has become a real one before the address is
    // printed, and a bad address fails before anything is shown.
    Server server(session, settings.listen, settings.port, MakeToken());
    out << "Preview of " << settings.input << " displaced by " << settings.map
        << "; open\n  " << server.url() << "\nin a browser. Ctrl+C stops it.\n"
        << std::flush;
    if (!server.loopback()) {
        err << "dmap: the preview listens on " << settings.listen
            << ": anyone who can reach it and learns the address can use "
               "it.\n";
    }
    server.Start();
    // Zero means no signal yet. The page's Quit is noticed between waits, so after about 100 ms at
    // the latest.
    int signal = 0;
    while (signal == 0 && !server.quit_requested()) signal = signals.Wait();
    server.Stop();
    out << "Preview stopped"
        << (signal == SIGINT    ? " (interrupted)"
            : signal == SIGTERM ? " (terminated)"
                                : "")
        << ".\n"
        << std::flush;
}

// settings_ is declared before sub_ and so already constructed when the options are bound to its
// fields.
PreviewCommand::PreviewCommand(CLI::App& app, std::string& plugin)
    : sub_(AddPreviewCommand(app, settings_)) {
    AddPluginOption(*sub_, plugin);
}

int PreviewCommand::Run(const RunContext& context) {
    settings_.plugin = context.plugin;
    RunPreview(settings_, LoadModule(context.plugin), context.out, context.err);
    // Failures leave RunPreview as exceptions, so reaching this line means the preview was stopped
    // on request.
    return kExitSuccess;
}

}  // namespace dmap::cli::preview
