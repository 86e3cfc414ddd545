// SPDX-License-Identifier: Apache-2.0
// `dmap farm`: a frame sequence rendered as a Slurm job array, one chunk of
// frames per array task, and what is known of it afterwards.
//
// A submission lives in a farm folder: the job file (what was submitted,
// one "key value" line each), the batch script every task runs and the
// tasks' logs. Array task i renders frames first + i * chunk to the
// smaller of first + (i + 1) * chunk - 1 and last, whichever job ran it,
// so a resubmission of task i makes exactly the frames task i should have.
#pragma once

#include "pipeline/pipeline.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dmap::cli {

// The farm folder's logs: a folder of its own, a log per task that every
// run of the task appends to, and Slurm's messages about each run.
inline constexpr const char* kFarmLogDir = "logs";
std::string TaskLogName(int32_t task);  // task-N.log
std::string SlurmLogName(const std::string& job_id,
                         int32_t task);  // slurm-J_N.log
// The manifests: one per task, every run of it appending a line for each
// frame as it writes it (dmap render --manifest).
inline constexpr const char* kFarmManifestDir = "manifest";
std::string TaskManifestName(int32_t task);  // task-N

// One sbatch run: its job id and the array tasks it was given (all of
// them for the first).
struct FarmSubmission {
    std::string job_id;
    std::vector<int32_t> tasks;  // empty: every task
};

// The job file of a farm folder.
struct FarmJob {
    pipeline::FrameRange frames;
    int32_t chunk = 1;
    std::string output;   // the OUTPUT pattern as given, relative to workdir
    std::string workdir;  // absolute; the tasks run there
    // sbatch's options for every submission but --array, each one word.
    std::vector<std::string> sbatch_options;
    std::vector<FarmSubmission> submissions;

    int32_t TaskCount() const;
    pipeline::FrameRange TaskFrames(int32_t task) const;
    int32_t TaskOfFrame(int32_t frame) const;
    // The id Slurm shows for the latest run of a task: "JOB_TASK".
    std::string TaskJobId(int32_t task) const;
    // The path of frame f's output, absolute or relative to workdir.
    std::string FramePath(int32_t frame) const;
};

// The job file's text and back. Parse throws std::runtime_error naming
// the line at fault. Values may hold any character but a newline, which
// the job's writer refuses before anything is submitted.
std::string FormatFarmJob(const FarmJob& job);
FarmJob ParseFarmJob(const std::string& text);

// Whether text is safe as one value of the job file.
bool FitsOnOneLine(const std::string& text);

// text quoted for a POSIX shell: one word, whatever it holds.
std::string ShellQuote(const std::string& text);

// The batch script of a submission: picks its chunk from
// SLURM_ARRAY_TASK_ID and runs dmap render for it, the given render words
// followed by --manifest farm_dir/manifest/task-N and --frames FIRST-LAST,
// appending its messages to farm_dir/logs/task-N.log.
std::string BatchScript(const FarmJob& job,
                        const std::vector<std::string>& render_command,
                        const std::string& farm_dir);

// args without the options named (each "--name VALUE" or "--name=VALUE").
std::vector<std::string> WithoutOptions(const std::vector<std::string>& args,
                                        const std::vector<std::string>& names);

// "1,3,7-9": the tasks as sbatch's --array takes them, sorted.
std::string ArraySpec(std::vector<int32_t> tasks);

// A task's state as Slurm names it (PENDING, RUNNING, COMPLETED, FAILED,
// CANCELLED, TIMEOUT, ...), or empty when the scheduler no longer knows.
using TaskStates = std::map<int32_t, std::string>;

// Array task states of one job from the output of
//   squeue -h -r -o "%F %K %T"          (one task per line)
//   sacct -n -P -X -o JobID,State       ("123_4|COMPLETED", "123_[5-9]|...")
//   scontrol show job -o                ("ArrayJobId=123 ArrayTaskId=4-9 ...")
// Lines of other jobs are skipped; "CANCELLED by 0" is CANCELLED.
TaskStates ParseSqueue(const std::string& text, const std::string& job_id);
TaskStates ParseSacct(const std::string& text, const std::string& job_id);
TaskStates ParseScontrol(const std::string& text, const std::string& job_id);

// Whether a task in this state may still make frames.
bool StateIsActive(const std::string& state);

// Each task's state: that of the last submission that ran it.
TaskStates CombineStates(const FarmJob& job,
                         const std::vector<TaskStates>& per_submission);

// A frame that is not there, or not whole.
struct MissingFrame {
    int32_t frame = 0;
    std::string path;
    std::string problem;  // "missing", or why it cannot be read
};

// Why a task that left frames missing ended so, from the log of its
// latest run: the last error its render wrote, else Slurm's own message,
// and whether running it again as it was submitted can make its frames.
struct TaskFailure {
    int32_t task = 0;
    std::string error;  // empty when the logs say nothing
    bool resubmit_helps = true;
    std::string why_not;  // when it cannot: what has to change first
};

// task_log is the task's log (the runs of every submission appended, each
// from its "dmap farm: task N, frames" line), slurm_log Slurm's messages
// about its latest run; exists tells whether a path an error names, as
// given, exists now.
TaskFailure ExplainFailure(
    int32_t task, const std::string& state, const std::string& task_log,
    const std::string& slurm_log,
    const std::function<bool(const std::string&)>& exists);

struct FarmReport {
    int64_t frames_done = 0;  // outputs that exist
    // Once no task is active: frames that matched their manifest record,
    // and so were not decoded.
    int64_t frames_trusted = 0;
    std::vector<int32_t> task_frames_done;  // per task
    TaskStates states;
    bool active = false;  // some task may still make frames
    // Filled once no task is active: every frame of the range checked.
    std::optional<std::vector<MissingFrame>> missing;
    // Filled once no task is active: what tasks killed while writing left.
    std::vector<std::string> temporaries;
    // Filled once no task is active: each task with a frame missing.
    std::vector<TaskFailure> failures;
};

// The temporaries beside the job's frames that the image writer names
// ".NAME.HOST.PID.N.tmp.EXT" while it writes frame NAME.EXT, and renames when
// the frame is whole. Once no task is active, any left is the remains of a
// task killed mid-write, never a frame. Paths as FramePath gives them.
std::vector<std::string> StrayTemporaries(const FarmJob& job);

// What the files and states say. Outputs are renamed into place whole, so
// one that exists is done; once no task is active each one is also
// checked, on all cores: one whose bytes match the record its task made
// in farm_dir's manifests is whole, any other is read through. Any missing
// or unreadable one is listed, stray temporaries found and each failed
// task's logs in farm_dir read for why.
FarmReport MakeReport(const FarmJob& job, const TaskStates& states,
                      const std::string& farm_dir);

// The report as text: a summary, a line per task, and when it is over
// each task that left frames missing, with the frames, why and whether
// resubmitting can help. farm_dir names the folder in the hints.
void PrintReport(const FarmJob& job, const FarmReport& report,
                 const std::string& farm_dir, std::ostream& out);

// Runs of report.failures (indices begin..end-1) that status shows as
// one: consecutive tasks of one job in one state whose latest runs say the
// same (Slurm's messages but for the node and id: one cancel, one time
// limit) and have the same verdict, none with an unreadable frame (each of
// which is named with why). A cancelled job of many tasks so takes a few
// lines, not a few per task.
struct FailureRun {
    size_t begin = 0;
    size_t end = 0;
};
std::vector<FailureRun> FailureRuns(const FarmJob& job,
                                    const FarmReport& report);

// "task 3 (frames 16-20, job 12_3, FAILED)", or for a run
// "tasks 3-9 (frames 16-50, job 12_[3-9], CANCELLED)": ids as Slurm shows
// them.
std::string FailedTasksText(const FarmJob& job, const FarmReport& report,
                            const FailureRun& run);

// The tasks whose chunks hold a missing frame.
std::vector<int32_t> TasksToResubmit(const FarmJob& job,
                                     const std::vector<MissingFrame>& missing);

}  // namespace dmap::cli
