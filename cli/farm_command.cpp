// SPDX-License-Identifier: Apache-2.0
// `dmap farm`: the command line, the farm folder on disk and the Slurm
// commands, each run with an argument vector and a bounded time.
#include "cli/farm_command.h"

#include "cli/errors.h"
#include "cli/farm.h"
#include "cli/process.h"
#include "minihost/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dmap::cli {

namespace {

namespace fs = std::filesystem;

// A Slurm command that has not answered by then is taken as failed, so a
// broken controller fails the command instead of hanging it.
constexpr std::chrono::seconds kSlurmTimeout{60};

constexpr const char* kJobFile = "job";
constexpr const char* kScriptFile = "render.sh";
constexpr const char* kClaimFile = "claim";

// How long a command waits for another's claim on its farm folder: that
// one's sbatch, scontrol release and, on a failure, scancel, each bounded.
constexpr std::chrono::seconds kClaimWait =
    3 * kSlurmTimeout + std::chrono::seconds{10};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

ProgramResult RunSlurm(const std::vector<std::string>& argv) {
    ProgramResult r = RunProgram(argv, kSlurmTimeout);
    if (r.timed_out) {
        throw std::runtime_error(argv[0] + " did not answer within " +
                                 std::to_string(kSlurmTimeout.count()) +
                                 " seconds; is the Slurm controller up?");
    }
    return r;
}

[[noreturn]] void SlurmFailed(const std::string& tool, const ProgramResult& r) {
    const std::string message = Trimmed(r.err.empty() ? r.out : r.err);
    throw std::runtime_error(tool + " failed" +
                             (message.empty() ? "." : ": " + message));
}

// The system's reason, to end one of dmap's sentences: "permission denied".
std::string Reason(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = static_cast<char>(
            std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

[[noreturn]] void FolderFailed(const std::string& what, const fs::path& path,
                               int error) {
    throw std::runtime_error("Cannot " + what + " \"" + path.string() +
                             "\": " + Reason(error) + ".");
}

// Writes the whole of text to fd, or returns the error.
int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes text to temp, whole, then gives it the name path: by rename,
// replacing what is there, or by link, failing with EEXIST when path
// exists, on local and network filesystems alike. Returns the error, 0 on
// success; temp is gone either way.
int PlaceFile(const fs::path& temp, const fs::path& path,
              const std::string& text, bool replace) {
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = WriteAll(fd, text);
    // A network filesystem reports a full disk or quota as late as close.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        if (replace ? ::rename(temp.c_str(), path.c_str()) != 0
                    : ::link(temp.c_str(), path.c_str()) != 0) {
            error = errno;
        }
    }
    ::unlink(temp.c_str());
    return error;
}

void WriteFileAtomically(const fs::path& path, const std::string& text) {
    const int error =
        PlaceFile(path.string() + ".tmp", path, text, /*replace=*/true);
    if (error != 0) FolderFailed("write", path, error);
}

FarmJob ReadJob(const std::string& farm_dir) {
    const fs::path path = fs::path(farm_dir) / kJobFile;
    std::ifstream in(path, std::ios::binary);
    const int error = in ? 0 : errno;
    if (!in && error != ENOENT && error != ENOTDIR && error != 0) {
        FolderFailed("read the job file", path, error);
    }
    if (!in && fs::exists(fs::path(farm_dir) / kClaimFile)) {
        throw UsageError("\"" + farm_dir +
                         "\" has no job file yet: a "
                         "submission into it is under way; try again in a "
                         "moment.");
    }
    if (!in) {
        throw UsageError("\"" + farm_dir +
                         "\" is not a farm folder: it has no job file; give "
                         "the folder dmap farm submit printed.");
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return ParseFarmJob(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot read \"" + path.string() +
                                 "\": " + e.what() + ".");
    }
}

// "123" from sbatch --parsable's "123" or "123;cluster".
std::string JobIdOf(const std::string& out) {
    std::string id = Trimmed(out);
    id = id.substr(0, id.find(';'));
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        throw std::runtime_error("sbatch answered \"" + Trimmed(out) +
                                 "\" instead of a job id.");
    }
    return id;
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "?";
    return name;
}

// SIGINT, SIGTERM and SIGHUP held back while a submission is made, from
// the claim of the folder to its release: an interrupted submit would
// leave a held job no record names and a claim nobody removes. Any of
// them that came meanwhile takes effect once this is gone.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// One command's hold on a farm folder while it submits into it: the claim
// file, linked into place whole, which fails while another command holds
// it, on local and network filesystems alike. It names its holder ("HOST
// PID"), so that a claim left by a command that died is told apart from
// one in use. Removed when this is gone.
class FolderClaim {
public:
    // Waits, a bounded time, for a claim another command holds. check runs
    // before each attempt and once more after the claim is taken, and may
    // throw: what the other command did is seen before going on.
    FolderClaim(const fs::path& dir, const std::string& shown,
                const std::function<void()>& check);
    ~FolderClaim() { ::unlink(path_.c_str()); }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

private:
    fs::path path_;
};

FolderClaim::FolderClaim(const fs::path& dir, const std::string& shown,
                         const std::function<void()>& check)
    : path_(dir / kClaimFile) {
    const std::string host = HostName();
    const std::string holder = host + " " + std::to_string(::getpid());
    const fs::path temp = dir / ("." + std::string(kClaimFile) + "." +
                                 std::to_string(::getpid()));
    const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
    for (;;) {
        check();
        const int error = PlaceFile(temp, path_, holder + "\n",
                                    /*replace=*/false);
        if (error == 0) break;
        if (error == ENOENT) {
            // Not made yet, or removed by a command whose submission failed.
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) FolderFailed("make the farm folder", dir, ec.value());
            continue;
        }
        if (error != EEXIST)
            FolderFailed("write in the farm folder", dir, error);
        std::ifstream in(path_);
        std::string other_host;
        long other_pid = 0;
        if (in >> other_host >> other_pid && other_host == host &&
            other_pid > 0 && ::kill(static_cast<pid_t>(other_pid), 0) != 0 &&
            errno == ESRCH) {
            throw std::runtime_error(
                "\"" + shown +
                "\" is claimed by a dmap farm command "
                "(process " +
                std::to_string(other_pid) +
                ") that ended "
                "before it finished submitting. Cancel any held job of "
                "it that squeue shows, then remove \"" +
                (fs::path(shown) / kClaimFile).string() + "\".");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(
                "Another dmap farm command (" +
                (other_host.empty()
                     ? std::string("?")
                     : other_host + " process " + std::to_string(other_pid)) +
                ") has been submitting into \"" + shown + "\" for over " +
                std::to_string(kClaimWait.count()) +
                " seconds; try again once it has ended.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    try {
        check();
    } catch (...) {
        ::unlink(path_.c_str());
        throw;
    }
}

std::string RunSbatch(const FarmJob& job, const std::string& farm_dir,
                      const std::string& array) {
    std::vector<std::string> argv = {"sbatch", "--parsable", "--hold",
                                     "--array=" + array};
    argv.insert(argv.end(), job.sbatch_options.begin(),
                job.sbatch_options.end());
    argv.push_back((fs::path(farm_dir) / kScriptFile).string());
    const ProgramResult r = RunSlurm(argv);
    if (r.status != 0) SlurmFailed("sbatch", r);
    return JobIdOf(r.out);
}

// Cancels a job sbatch accepted, and says so, or says how to.
std::string Cancelled(const std::string& id) {
    std::string why;
    try {
        const ProgramResult r = RunSlurm({"scancel", id});
        if (r.status == 0) {
            return "Job " + id +
                   ", which sbatch had accepted held, is "
                   "cancelled: none of its tasks runs.";
        }
        why = Trimmed(r.err.empty() ? r.out : r.err);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return "Job " + id +
           ", which sbatch had accepted held, could not be "
           "cancelled (" +
           why + "); cancel it with: scancel " + id;
}

// Submits the tasks of array held, records the submission in the job
// file and releases them: no task starts before the job file names its
// job, and a failure after sbatch accepted the array cancels it and says
// so, leaving the job file as it was. Returns the job id; job gains the
// submission.
std::string SubmitRecorded(FarmJob& job, const fs::path& farm_dir,
                           const std::string& array,
                           const std::vector<int32_t>& tasks) {
    const fs::path job_file = farm_dir / kJobFile;
    const std::string id = RunSbatch(job, farm_dir.string(), array);
    job.submissions.push_back(FarmSubmission{id, tasks});
    try {
        WriteFileAtomically(job_file, FormatFarmJob(job));
    } catch (const std::exception& e) {
        job.submissions.pop_back();
        throw std::runtime_error(std::string(e.what()) + " " + Cancelled(id));
    }
    std::string why;
    try {
        const ProgramResult r = RunSlurm({"scontrol", "release", id});
        if (r.status == 0) return id;
        why = "scontrol release failed: " +
              Trimmed(r.err.empty() ? r.out : r.err);
    } catch (const std::exception& e) {
        why = e.what();
    }
    job.submissions.pop_back();
    std::string undone;
    try {
        if (job.submissions.empty()) {
            fs::remove(job_file);
        } else {
            WriteFileAtomically(job_file, FormatFarmJob(job));
        }
    } catch (const std::exception&) {
        undone = " The job file still names it.";
    }
    throw std::runtime_error(why + ". " + Cancelled(id) + undone);
}

bool UnknownJob(const ProgramResult& r) {
    return r.err.find("Invalid job id") != std::string::npos;
}

// The states of one submission's tasks: the queue for those still in it,
// accounting for the others, or the controller's memory of ended jobs
// where no accounting is kept.
TaskStates QueryStates(const FarmJob& job, const FarmSubmission& s) {
    const ProgramResult queue =
        RunSlurm({"squeue", "-h", "-r", "-j", s.job_id, "-o", "%F %K %T"});
    if (queue.status != 0 && !UnknownJob(queue)) SlurmFailed("squeue", queue);
    const TaskStates active = ParseSqueue(queue.out, s.job_id);
    const size_t expected =
        s.tasks.empty() ? static_cast<size_t>(job.TaskCount()) : s.tasks.size();
    TaskStates states;
    if (active.size() < expected) {
        const ProgramResult acct = RunSlurm(
            {"sacct", "-n", "-P", "-X", "-j", s.job_id, "-o", "JobID,State"});
        if (acct.status == 0) {
            states = ParseSacct(acct.out, s.job_id);
        } else {
            const ProgramResult ctl =
                RunSlurm({"scontrol", "show", "job", "-o", s.job_id});
            if (ctl.status != 0 && !UnknownJob(ctl)) {
                SlurmFailed("scontrol", ctl);
            }
            states = ParseScontrol(ctl.out, s.job_id);
        }
    }
    for (const auto& [task, state] : active) states[task] = state;
    return states;
}

FarmReport Report(const FarmJob& job, const std::string& farm_dir) {
    std::vector<TaskStates> per_submission;
    for (const FarmSubmission& s : job.submissions) {
        per_submission.push_back(QueryStates(job, s));
    }
    return MakeReport(job, CombineStates(job, per_submission), farm_dir);
}

int ExitStatusOf(const FarmReport& report) {
    return report.missing && !report.missing->empty() ? kExitFailure
                                                      : kExitSuccess;
}

// What a value of the job file or the batch script must not hold.
void RequireOneLine(const std::string& what, const std::string& value) {
    if (!FitsOnOneLine(value)) {
        throw UsageError(what +
                         " holds a line break, which dmap farm does "
                         "not carry to the cluster: \"" +
                         value + "\".");
    }
}

}  // namespace

FarmCommand::FarmCommand(CLI::App& app, const RenderCommand& render)
    : render_(render) {
    farm_ = app.add_subcommand(
        "farm",
        "Renders a sequence on a Slurm cluster as a job array, follows it, "
        "checks it and submits again what is missing.");
    farm_->require_subcommand(1, 1);

    submit_ = farm_->add_subcommand(
        "submit",
        "Submits a render as a Slurm job array of --chunk frames per "
        "task: the farm options, then dmap render's arguments.");
    // Checked after the parse, so that a --chunk among the render's
    // arguments is pointed out as such.
    submit_->add_option("--chunk", chunk_,
                        "Frames each array task renders (required)");
    submit_->add_option("--partition", partition_,
                        "The partition to run in (sbatch --partition)");
    submit_->add_option("--time", time_,
                        "Time limit of each task (sbatch --time), e.g. 30 or "
                        "2:00:00");
    submit_->add_option("--cpus-per-task", cpus_per_task_,
                        "CPUs of each task, its render's --threads "
                        "(default 1)");
    submit_->add_option("--mem", mem_,
                        "Memory of each task (sbatch --mem), e.g. 4G");
    submit_->add_option("--job-name", job_name_,
                        "The job's name (default: dmap-OUTPUT's file name)");
    submit_->add_option("--farm-dir", farm_dir_option_,
                        "The folder for the job file, the batch script and "
                        "the logs (default: OUTPUT.farm beside the frames)");
    submit_
        ->add_option("--sbatch-arg", sbatch_args_,
                     "One more argument for sbatch, e.g. "
                     "--sbatch-arg=--account=show (repeatable)")
        ->allow_extra_args(false);
    submit_->prefix_command();
    submit_->footer(
        "dmap farm submit --chunk N [farm options] INPUT MAP -o OUTPUT "
        "--frames FIRST-LAST [render options]\n"
        "The farm options come first; the rest are dmap render's arguments. "
        "Each task runs this dmap and module, "
        "by absolute path, in the current folder: a filesystem the "
        "cluster's nodes share.");

    const auto add_dir = [&](CLI::App* sub) {
        sub->add_option("FARM_DIR", farm_dir_,
                        "The farm folder dmap farm submit printed")
            ->required();
    };
    status_ = farm_->add_subcommand(
        "status",
        "Reports frames done and each task's state; once no task is "
        "pending or running, checks that every frame exists and reads.");
    add_dir(status_);
    wait_ = farm_->add_subcommand(
        "wait",
        "Waits until no task is pending or running, then reports "
        "as status does.");
    add_dir(wait_);
    wait_->add_option("--timeout", timeout_,
                      "Give up after this many seconds (default 0: never)");
    wait_->add_option("--poll", poll_,
                      "Seconds between looks at the queue (default 10)");
    resubmit_ = farm_->add_subcommand(
        "resubmit",
        "Submits again only the tasks whose frames are missing or "
        "unreadable, once no task is pending or running, leaving out those "
        "status says resubmitting cannot help.");
    add_dir(resubmit_);
    resubmit_->add_flag("--force", force_,
                        "Submit again also the tasks status says "
                        "resubmitting cannot help, as they are");
}

void FarmCommand::FinishParse() {
    if (!submit_->parsed()) return;
    CLI::App& render = render_.app();
    std::vector<std::string> args = submit_->remaining();
    if (!args.empty() && args.front() == "--") args.erase(args.begin());
    for (const CLI::Option* option : submit_->get_options()) {
        for (const std::string& name : option->get_lnames()) {
            if (name == "help") continue;
            if (WithoutOptions(args, {"--" + name}).size() != args.size()) {
                throw CLI::ValidationError(
                    "--" + name,
                    "a farm option; give the farm options first, then "
                    "dmap render's arguments");
            }
        }
    }
    std::reverse(args.begin(), args.end());
    render.parse(args);
}

int FarmCommand::Run(const RunContext& context) {
    if (!submit_->parsed()) return Follow(context.out, context.err);
    Submit(render_.Settings(), context.plugin, context.out);
    return kExitSuccess;
}

void FarmCommand::Submit(const pipeline::RenderSettings& settings,
                         const std::string& plugin, std::ostream& out) const {
    std::vector<std::string> render_args = submit_->remaining();
    if (!render_args.empty() && render_args.front() == "--") {
        render_args.erase(render_args.begin());
    }
    if (WithoutOptions(render_args, {"--threads"}).size() !=
        render_args.size()) {
        throw UsageError(
            "dmap farm submit sets each task's --threads from "
            "--cpus-per-task; give that instead.");
    }
    if (WithoutOptions(render_args, {"--manifest"}).size() !=
        render_args.size()) {
        throw UsageError(
            "dmap farm submit records each task's frames in the farm "
            "folder's manifests itself; leave out --manifest.");
    }
    if (!chunk_) {
        throw UsageError(
            "dmap farm submit needs the frames of each task: give --chunk N "
            "before the render's arguments.");
    }
    if (*chunk_ < 1) {
        throw UsageError("--chunk takes a number of frames from 1 up, not " +
                         std::to_string(*chunk_) + ".");
    }
    if (cpus_per_task_ < 1) {
        throw UsageError("--cpus-per-task takes a number from 1 up, not " +
                         std::to_string(cpus_per_task_) + ".");
    }
    if (!settings.frames) {
        throw UsageError(
            "dmap farm submit needs the frames to share out: give "
            "--frames FIRST-LAST.");
    }
    FarmJob job;
    try {
        job.frames = pipeline::ParseFrameRange(*settings.frames);
    } catch (const UsageError& e) {
        throw UsageError(std::string("dmap farm submit shares out a range "
                                     "of frames: ") +
                         e.what());
    }
    job.chunk = *chunk_;
    job.output = settings.output;

    // Everything dmap render checks before its first frame, through the
    // same code, before anything is submitted.
    const std::shared_ptr<const minihost::Module> module = LoadModule(plugin);
    const std::string module_path = module->path();
    {
        minihost::EffectInstance instance(module);
        pipeline::CheckRender(pipeline::PlanRender(settings, instance.params()),
                              instance);
    }

    std::error_code ec;
    job.workdir = fs::current_path(ec).string();
    if (ec) throw std::runtime_error("Cannot tell the current folder.");
    const std::string dmap = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) throw std::runtime_error("Cannot tell where dmap itself is.");
    const std::string farm_dir =
        farm_dir_option_.value_or(settings.output + ".farm");
    const fs::path farm_abs = fs::absolute(farm_dir);
    const fs::path log_dir = farm_abs / kFarmLogDir;
    for (const auto& [what, value] :
         std::vector<std::pair<std::string, std::string>>{
             {"The current folder", job.workdir},
             {"OUTPUT", job.output},
             {"The farm folder", farm_abs.string()},
             {"dmap's path", dmap}}) {
        RequireOneLine(what, value);
    }
    std::string name = job_name_.value_or(
        "dmap-" + fs::path(settings.output).filename().string());
    job.sbatch_options = {
        "--job-name=" + name, "--chdir=" + job.workdir, "--ntasks=1",
        "--cpus-per-task=" + std::to_string(cpus_per_task_), "--requeue"};
    // Slurm's own messages about a task (a time limit hit, a cancel) land
    // beside its log, where the name can carry Slurm's % fields.
    const std::string slurm_log = log_dir.string();
    job.sbatch_options.push_back(
        slurm_log.find_first_of("%\\") == std::string::npos
            ? "--output=" + slurm_log + "/slurm-%A_%a.log"
            : "--output=/dev/null");
    if (partition_) job.sbatch_options.push_back("--partition=" + *partition_);
    if (time_) job.sbatch_options.push_back("--time=" + *time_);
    if (mem_) job.sbatch_options.push_back("--mem=" + *mem_);
    for (const std::string& a : sbatch_args_) job.sbatch_options.push_back(a);
    for (const std::string& o : job.sbatch_options) {
        RequireOneLine("An sbatch option", o);
    }

    std::vector<std::string> command = {dmap, "render"};
    for (const std::string& a :
         WithoutOptions(render_args, {"--frames", "--plugin"})) {
        command.push_back(a);
    }
    command.push_back("--plugin=" + fs::absolute(module_path).string());
    command.push_back("--threads=" + std::to_string(cpus_per_task_));

    // The folder is claimed before sbatch runs and the job file written
    // before the array is released, so that of two submits into one
    // folder one wins and the other sees its job.
    const SignalsHeld signals_held;
    const bool made_dir = !fs::exists(farm_abs, ec);
    const FolderClaim claim(farm_abs, farm_dir, [&] {
        if (!fs::exists(farm_abs / kJobFile)) return;
        std::string jobs;
        for (const FarmSubmission& s : ReadJob(farm_abs.string()).submissions) {
            jobs += (jobs.empty() ? "" : ", ") + s.job_id;
        }
        throw UsageError("\"" + farm_dir +
                         "\" holds a submission already (job " + jobs +
                         "); follow it with dmap farm status, or give "
                         "another --farm-dir.");
    });
    try {
        fs::create_directories(log_dir, ec);
        if (ec) FolderFailed("make the farm folder", log_dir, ec.value());
        fs::create_directories(farm_abs / kFarmManifestDir, ec);
        if (ec) {
            FolderFailed("make the farm folder", farm_abs / kFarmManifestDir,
                         ec.value());
        }
        WriteFileAtomically(farm_abs / kScriptFile,
                            BatchScript(job, command, farm_abs.string()));
        const int32_t tasks = job.TaskCount();
        const std::string id =
            SubmitRecorded(job, farm_abs, "0-" + std::to_string(tasks - 1), {});
        out << "Submitted job " << id << ": frames " << job.frames.first << '-'
            << job.frames.last << " in " << tasks << " tasks of " << job.chunk
            << " frames.\nFollow it with: dmap farm status "
            << ShellQuote(farm_dir) << '\n';
    } catch (...) {
        std::error_code ignored;
        if (made_dir) {
            fs::remove_all(farm_abs, ignored);
        } else {
            fs::remove(farm_abs / kScriptFile, ignored);
        }
        throw;
    }
}

int FarmCommand::Follow(std::ostream& out, std::ostream& err) const {
    FarmJob job = ReadJob(farm_dir_);
    if (status_->parsed()) {
        const FarmReport report = Report(job, farm_dir_);
        PrintReport(job, report, farm_dir_, out);
        return ExitStatusOf(report);
    }
    if (wait_->parsed()) {
        if (!(timeout_ >= 0) || !(poll_ > 0) || poll_ > 3600) {
            throw UsageError(
                "--timeout takes seconds from 0 up and --poll seconds above "
                "0, at most 3600.");
        }
        const auto start = std::chrono::steady_clock::now();
        const auto poll = std::chrono::duration<double>(poll_);
        for (;;) {
            const FarmReport report = Report(job, farm_dir_);
            const std::chrono::duration<double> waited =
                std::chrono::steady_clock::now() - start;
            if (!report.active) {
                PrintReport(job, report, farm_dir_, out);
                return ExitStatusOf(report);
            }
            if (timeout_ > 0 && waited.count() + poll_ > timeout_) {
                PrintReport(job, report, farm_dir_, out);
                err << "dmap: tasks still pending or running after "
                    << static_cast<int64_t>(waited.count()) << " seconds.\n";
                return kExitFailure;
            }
            std::this_thread::sleep_for(poll);
        }
    }
    // resubmit: under the folder's claim, so that of two at once the
    // second sees the first one's tasks pending.
    const SignalsHeld signals_held;
    const FolderClaim claim(fs::path(farm_dir_), farm_dir_, [] {});
    job = ReadJob(farm_dir_);
    const FarmReport report = Report(job, farm_dir_);
    if (report.active) {
        throw UsageError(
            "Tasks of this job are still pending or running; wait for "
            "them (dmap farm wait), or cancel them with scancel, before "
            "submitting again.");
    }
    for (const std::string& t : report.temporaries) {
        std::error_code ignored;
        fs::remove(fs::path(job.workdir) / t, ignored);
    }
    if (!report.temporaries.empty()) {
        out << "Removed " << report.temporaries.size()
            << (report.temporaries.size() == 1
                    ? " temporary left by a killed task.\n"
                    : " temporaries left by killed tasks.\n");
    }
    if (report.failures.empty()) {
        out << "Nothing to resubmit: all " << job.frames.count()
            << " frames are present and readable.\n";
        return kExitSuccess;
    }
    // What status says resubmitting cannot help would fail again as it
    // is: left out, and said so, unless --force.
    std::vector<int32_t> tasks;
    bool left_out = false;
    for (const FailureRun& run : FailureRuns(job, report)) {
        const TaskFailure& f = report.failures[run.begin];
        if (!f.resubmit_helps && !force_) {
            left_out = true;
            err << "dmap: Left out " << FailedTasksText(job, report, run)
                << ": resubmitting cannot help: " << f.why_not << ".\n";
            continue;
        }
        for (size_t i = run.begin; i < run.end; ++i) {
            tasks.push_back(report.failures[i].task);
        }
    }
    if (tasks.empty()) {
        err << "dmap: Nothing resubmitted: change what is named above, or "
               "give --force to submit those tasks as they are.\n";
        return kExitFailure;
    }
    int64_t frames = 0;
    for (const MissingFrame& m : *report.missing) {
        const int32_t task = job.TaskOfFrame(m.frame);
        frames += std::binary_search(tasks.begin(), tasks.end(), task) ? 1 : 0;
    }
    const std::string array = ArraySpec(tasks);
    const std::string id =
        SubmitRecorded(job, fs::path(farm_dir_), array, tasks);
    out << "Resubmitted " << frames << " missing frames as job " << id
        << ", tasks " << array << ".\nFollow it with: dmap farm status "
        << ShellQuote(farm_dir_) << '\n';
    return left_out ? kExitFailure : kExitSuccess;
}

}  // namespace dmap::cli
