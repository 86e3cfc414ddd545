// SPDX-License-Identifier: Apache-2.0
// The job file, the batch script, Slurm's task states and the report of a
// farm folder.
#include "cli/farm.h"

#include "cli/manifest.h"

#include "imageio/image_io.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dmap::cli {

namespace {

// Plans a frame range as a Slurm job array, keeps the plan in a text job file and later works out
// what became of it. FormatFarmJob and ParseFarmJob carry a FarmJob to and from that file, and
// BatchScript repeats the arithmetic of TaskFrames in shell. For a report, Slurm's output is
// parsed into task states for a submission, CombineStates merges them, MakeReport checks the
// frames and explains failures, and PrintReport words the result. The script's log lines and file
// names are read back here, so both sides must keep the same text.
constexpr const char* kJobFileMagic = "dmap-farm 1";

// Leaves value as it was when the text is no number, so the result must be tested before value is
// used.
bool ParseInt(std::string_view text, int32_t& value) {
    const std::optional<int32_t> number = pipeline::WholeNumber(text);
    if (number) value = *number;
    return number.has_value();
}

// Task indices written as Slurm writes them: "4", "5-9", "1,3,5-7",
// with a "%N" limit of running tasks after the list. Empty on a malformed
// list. Ranges are those of one array, below 2^31.
std::vector<int32_t> ParseTaskList(std::string_view text) {
    // "1,3,5-7%2" loses "%2" here, then the loop cuts one item at each comma and yields 1, 3, 5,
    // 6, 7.
    const size_t limit = text.find('%');
    if (limit != std::string_view::npos) text = text.substr(0, limit);
    std::vector<int32_t> tasks;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{}
                                               : text.substr(comma + 1);
        const size_t dash = item.find('-');
        int32_t a = 0;
        int32_t b = 0;
        if (dash == std::string_view::npos) {
            // One bad item discards the whole list, including the items already read, so callers
            // can take an empty result as malformed.
            if (!ParseInt(item, a)) return {};
            b = a;
        } else if (!ParseInt(item.substr(0, dash), a) ||
                   !ParseInt(item.substr(dash + 1), b) || b < a) {
            return {};
        }
        // The counter is 64-bit because b may be 2147483647, where incrementing a 32-bit t past
        // the end would overflow.
        for (int64_t t = a; t <= b; ++t) {
            tasks.push_back(static_cast<int32_t>(t));
        }
    }
    return tasks;
}

// "CANCELLED by 0" and "CANCELLED+" are CANCELLED.
std::string BaseState(std::string_view state) {
    const size_t end = state.find_first_of(" +");
    return std::string(state.substr(0, end));
}

// Later calls overwrite earlier ones for the same task. An empty list changes nothing, which is
// how the three Slurm parsers pass over a line whose task list is malformed.
void SetStates(TaskStates& states, const std::vector<int32_t>& tasks,
               const std::string& state) {
    for (int32_t t : tasks) states[t] = state;
}

// The value of "Key=" in a line of `scontrol show job -o`, or empty.
std::string FieldOf(const std::string& line, const std::string& key) {
    const std::string needle = key + "=";
    size_t at = 0;
    while ((at = line.find(needle, at)) != std::string::npos) {
        // The key must start the line or follow a blank; otherwise a search for "JobId=" would
        // stop inside "ArrayJobId=".
        if (at == 0 || line[at - 1] == ' ') {
            const size_t start = at + needle.size();
            // For the last field of a line find returns npos, and npos - start is still longer
            // than what remains, so substr takes everything to the end.
            return line.substr(start, line.find(' ', start) - start);
        }
        at += needle.size();
    }
    return {};
}

bool ReadableImage(const std::string& path, std::string& problem) {
    try {
        const imageio::ImageInfo info = imageio::ProbeImage(path);
        // The pixels are thrown away: decoding the whole file is the test, as a truncated image
        // can still have a header that probes well.
        pipeline::LoadImage(path, info.depth);
        return true;
    } catch (const std::exception& e) {
        problem = e.what();
        // The message ends up inside a longer line of the report, so its own full stop is taken
        // off.
        if (!problem.empty() && problem.back() == '.') problem.pop_back();
        return false;
    }
}

// The text of a file, or empty; at most its last max_bytes, which hold
// the latest run of a task however many runs its log gathered.
std::string TailOf(const std::filesystem::path& path,
                   std::streamoff max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // With a limit of 65536 bytes, a log of 100000 bytes is read from offset 34464. The first line
    // returned may therefore be the tail of a cut one.
    in.seekg(size > max_bytes ? size - max_bytes : 0);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Slurm's own messages name a run by its own job id ("*** JOB 105 ON n1
// CANCELLED AT ... ***"), where squeue and sacct show the array task as
// "103_4": the line with the id they show.
std::string AsSlurmShows(const std::string& line, const std::string& id) {
    const std::string before = "*** JOB ";
    const size_t at = line.find(before);
    if (at == std::string::npos) return line;
    const size_t digits = at + before.size();
    size_t end = digits;
    while (end < line.size() &&
           std::isdigit(static_cast<unsigned char>(line[end]))) {
        ++end;
    }
    // The digits must be followed directly by " ON ". A line that already says "103_4" has "_4"
    // after its digits and is returned unchanged.
    if (end == digits || line.compare(end, 4, " ON ") != 0) return line;
    return line.substr(0, digits) + id + line.substr(end);
}

// Every record of the farm folder's manifests.
std::map<std::string, FileDigest> ReadManifests(const std::string& farm_dir) {
    namespace fs = std::filesystem;
    std::map<std::string, FileDigest> records;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing. The result then
    // has no records, and MakeReport falls back to decoding the frames.
    for (fs::directory_iterator it(fs::path(farm_dir) / kFarmManifestDir, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ParseManifest(text.str(), records);
    }
    return records;
}

// The first "quoted" path of a message, or empty.
std::string QuotedPath(const std::string& text) {
    const size_t open = text.find('"');
    if (open == std::string::npos) return {};
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

// "11-15, 17": the frames as runs of consecutive numbers.
std::string FrameRuns(const std::vector<int32_t>& frames) {
    std::string out;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        // Expects ascending frames: {11, 12, 13, 17} gives "11-13, 17". The comparison is widened
        // to 64 bits so that adding 1 to the largest frame number cannot overflow.
        while (j + 1 < frames.size() &&
               int64_t{frames[j + 1]} == int64_t{frames[j]} + 1) {
            ++j;
        }
        if (!out.empty()) out += ", ";
        out += std::to_string(frames[i]);
        if (j > i) out += '-' + std::to_string(frames[j]);
        i = j + 1;
    }
    return out;
}

}  // namespace

// Must give the same name as the "/task-$task.log" that BatchScript redirects to, since MakeReport
// opens the log by this name.
std::string TaskLogName(int32_t task) {
    return "task-" + std::to_string(task) + ".log";
}

// Matches the --manifest argument in BatchScript, where the shell appends the task number to
// "task-".
std::string TaskManifestName(int32_t task) {
    return "task-" + std::to_string(task);
}

std::string SlurmLogName(const std::string& job_id, int32_t task) {
    return "slurm-" + job_id + "_" + std::to_string(task) + ".log";
}

int32_t FarmJob::TaskCount() const {
    // Rounds up, so a last partial chunk gets its own task: 10 frames in chunks of 4 give (10 + 3)
    // / 4 = 3 tasks. The chunk must be at least 1, which ParseFarmJob enforces on the value it
    // reads.
    return static_cast<int32_t>((frames.count() + chunk - 1) / chunk);
}

// first + task * chunk stays within the range, as task < TaskCount(): in
// 64 bits, as the frames and the chunk are 32-bit.
pipeline::FrameRange FarmJob::TaskFrames(int32_t task) const {
    // For frames 1-10 in chunks of 4, task 2 starts at 1 + 2 * 4 = 9. Its end would be 12 and is
    // held to 10, the last frame.
    const int64_t a = int64_t{frames.first} + int64_t{task} * chunk;
    const int64_t b = std::min<int64_t>(a + chunk - 1, frames.last);
    return pipeline::FrameRange{static_cast<int32_t>(a),
                                static_cast<int32_t>(b)};
}

int32_t FarmJob::TaskOfFrame(int32_t frame) const {
    // The inverse of TaskFrames: with frames 1-10 in chunks of 4, frame 9 gives (9 - 1) / 4 = 2.
    // The frame must lie in the job's range, as MakeReport uses the result as an index.
    return static_cast<int32_t>((int64_t{frame} - frames.first) / chunk);
}

std::string FarmJob::TaskJobId(int32_t task) const {
    // The loop does not stop at a match, so the last submission holding the task wins. An empty
    // task list stands for the whole array. A task that no submission holds gets "?", as in "?_3".
    std::string id = "?";
    for (const FarmSubmission& s : submissions) {
        if (s.tasks.empty() ||
            std::find(s.tasks.begin(), s.tasks.end(), task) != s.tasks.end()) {
            id = s.job_id;
        }
    }
    return id + "_" + std::to_string(task);
}

std::string FarmJob::FramePath(int32_t frame) const {
    return pipeline::PathPattern(output).ForFrame(frame);
}

// The job file holds one value a line, so a value with a line break would be read back by
// ParseFarmJob as a value and a further line.
bool FitsOnOneLine(const std::string& text) {
    return text.find_first_of("\n\r") == std::string::npos;
}

std::string FormatFarmJob(const FarmJob& job) {
    std::ostringstream out;
    // The first line must stay exactly the magic text, as ParseFarmJob refuses the file otherwise.
    // After it, each line is a key, one blank and the value, which may itself contain blanks.
    out << kJobFileMagic << '\n'
        << "frames " << job.frames.first << '-' << job.frames.last << '\n'
        << "chunk " << job.chunk << '\n'
        << "output " << job.output << '\n'
        << "workdir " << job.workdir << '\n';
    for (const std::string& o : job.sbatch_options) {
        out << "sbatch " << o << '\n';
    }
    for (const FarmSubmission& s : job.submissions) {
        out << "job " << s.job_id;
        // Without a task list the line is just "job 103", which reads back as an empty list and so
        // as the whole array. With tasks 1, 3, 4 and 5 it is "job 103 1,3-5".
        if (!s.tasks.empty()) out << ' ' << ArraySpec(s.tasks);
        out << '\n';
    }
    return out.str();
}

FarmJob ParseFarmJob(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kJobFileMagic) {
        throw std::runtime_error("it is not a job file of dmap farm");
    }
    FarmJob job;
    bool has_frames = false;
    // Starts at 1 because the magic line has been read already, so that the messages count lines
    // as an editor does.
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        // Only the first blank separates, so an output path or sbatch option with blanks in it
        // comes back whole.
        const std::string value =
            space == std::string::npos ? "" : line.substr(space + 1);
        const auto bad = [&] {
            return std::runtime_error("line " + std::to_string(number) +
                                      " is malformed: \"" + line + "\"");
        };
        if (key == "frames") {
            try {
                job.frames = pipeline::ParseFrameRange(value);
            } catch (const std::exception&) {
                throw bad();
            }
            has_frames = true;
        } else if (key == "chunk") {
            // A chunk below 1 is refused because TaskCount and TaskOfFrame divide by it.
            if (!ParseInt(value, job.chunk) || job.chunk < 1) throw bad();
        } else if (key == "output") {
            job.output = value;
        } else if (key == "workdir") {
            job.workdir = value;
        } else if (key == "sbatch") {
            job.sbatch_options.push_back(value);
        } else if (key == "job") {
            FarmSubmission s;
            const size_t sp = value.find(' ');
            s.job_id = value.substr(0, sp);
            if (s.job_id.empty()) throw bad();
            if (sp != std::string::npos) {
                s.tasks = ParseTaskList(value.substr(sp + 1));
                // A list that is present but yields no task has to be an error. Kept as an empty
                // list, it would claim the whole array for this submission.
                if (s.tasks.empty()) throw bad();
            }
            job.submissions.push_back(std::move(s));
        } else {
            throw bad();
        }
    }
    if (!has_frames || job.output.empty() || job.workdir.empty()) {
        throw std::runtime_error("it lacks the frames, output or workdir");
    }
    // What submit wrote was planned as one run, so no more frames than one
    // run plans; this also keeps every task index within 32 bits.
    if (job.frames.count() > pipeline::kMaxFramesPerRun) {
        throw std::runtime_error("its range holds more than " +
                                 std::to_string(pipeline::kMaxFramesPerRun) +
                                 " frames");
    }
    return job;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string BatchScript(const FarmJob& job,
                        const std::vector<std::string>& render_command,
                        const std::string& farm_dir) {
    namespace fs = std::filesystem;
    // These paths carry literal farm_dir text and are quoted by ShellQuote, while the task number
    // is added in double quotes so that the shell still expands it.
    const std::string log_dir = (fs::path(farm_dir) / kFarmLogDir).string();
    const std::string manifest =
        (fs::path(farm_dir) / kFarmManifestDir / "task-").string();
    // The script computes first and last as TaskFrames does, including the cut at the last frame.
    // Its output is appended to the log, so a resubmitted task adds a run to the same file. The
    // two echoed lines that begin with "dmap farm: task N" are what ExplainFailure looks for to
    // separate runs and to learn the exit status, so a change of wording must be made in both.
    std::ostringstream s;
    s << "#!/bin/sh\n"
         "# Written by dmap farm submit. Array task N renders chunk N of\n"
         "# frames "
      << job.frames.first << '-' << job.frames.last << " in chunks of "
      << job.chunk
      << ".\n"
         "set -eu\n"
         "task=\"${SLURM_ARRAY_TASK_ID:?run as a task of a job array}\"\n"
         "first=$(( "
      << job.frames.first << " + task * " << job.chunk
      << " ))\n"
         "last=$(( first + "
      << job.chunk - 1
      << " ))\n"
         "if [ \"$last\" -gt "
      << job.frames.last << " ]; then last=" << job.frames.last
      << "; fi\n"
         "exec >>"
      << ShellQuote(log_dir) << "\"/task-$task.log\" 2>&1\n"
      << "echo \"dmap farm: task $task, frames $first-$last, on "
         "$(hostname), job ${SLURM_ARRAY_JOB_ID:-?}_$task\"\n"
         // The exit status tells status a command refused as given (2)
         // from a render that failed (1).
         "status=0\n";
    for (const std::string& word : render_command) s << ShellQuote(word) << ' ';
    // Under set -e a failing render would end the script at once. The "|| status=$?" prevents
    // that, so the closing line is still logged and the status is passed on by exit.
    s << ShellQuote("--manifest=" + manifest)
      << "\"$task\" \"--frames=$first-$last\" || status=$?\n"
         "echo \"dmap farm: task $task ended with exit status $status\"\n"
         "exit \"$status\"\n";
    return s.str();
}

std::vector<std::string> WithoutOptions(const std::vector<std::string>& args,
                                        const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < args.size(); ++i) {
        bool dropped = false;
        for (const std::string& name : names) {
            if (args[i] == name) {
                // Steps over the value of the "--name value" form. If the option is the last
                // argument, i simply passes the end and the outer loop stops.
                ++i;  // and its value
                dropped = true;
                break;
            }
            // rfind with position 0 is a prefix test. The "=" in it keeps a longer option that
            // merely starts with the same letters.
            if (args[i].rfind(name + "=", 0) == 0) {
                dropped = true;
                break;
            }
        }
        if (!dropped) kept.push_back(args[i]);
    }
    return kept;
}

std::string ArraySpec(std::vector<int32_t> tasks) {
    // Sorting and removing duplicates first lets the loop find runs by comparing neighbours: {5,
    // 3, 4, 9, 4} becomes "3-5,9", which ParseTaskList can read back.
    std::sort(tasks.begin(), tasks.end());
    tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
    std::string out;
    for (size_t i = 0; i < tasks.size();) {
        size_t j = i;
        while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(tasks[i]);
        if (j > i) out += '-' + std::to_string(tasks[j]);
        i = j + 1;
    }
    return out;
}

TaskStates ParseSqueue(const std::string& text, const std::string& job_id) {
    TaskStates states;
    std::istringstream in(text);
    std::string array_job;
    std::string task;
    std::string state;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        // Expects the array job id, the task list and the state as the first three words. Lines
        // with fewer words, or of another job, are skipped.
        if (!(words >> array_job >> task >> state) || array_job != job_id) {
            continue;
        }
        SetStates(states, ParseTaskList(task), BaseState(state));
    }
    return states;
}

TaskStates ParseSacct(const std::string& text, const std::string& job_id) {
    TaskStates states;
    std::istringstream in(text);
    std::string line;
    const std::string prefix = job_id + "_";
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        // The underscore in the prefix keeps job 10 from taking the lines of job 103, and also
        // skips a line that names the job without a task.
        if (bar == std::string::npos || line.rfind(prefix, 0) != 0) continue;
        std::string tasks = line.substr(prefix.size(), bar - prefix.size());
        // Pending tasks can share one line: "103_[5-9%2]|PENDING" is reduced to "5-9%2", from
        // which ParseTaskList makes tasks 5 to 9.
        if (tasks.size() >= 2 && tasks.front() == '[' && tasks.back() == ']') {
            tasks = tasks.substr(1, tasks.size() - 2);
        }
        SetStates(states, ParseTaskList(tasks),
                  BaseState(std::string_view(line).substr(bar + 1)));
    }
    return states;
}

TaskStates ParseScontrol(const std::string& text, const std::string& job_id) {
    TaskStates states;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The array's id is compared, not the record's own JobId, which can differ from one array
        // task to the next.
        if (FieldOf(line, "ArrayJobId") != job_id) continue;
        SetStates(states, ParseTaskList(FieldOf(line, "ArrayTaskId")),
                  BaseState(FieldOf(line, "JobState")));
    }
    return states;
}

bool StateIsActive(const std::string& state) {
    // The match is exact, so the state must have gone through BaseState first. A state not listed
    // here, the empty one included, counts as ended, and that lets MakeReport start its full check
    // of the frames.
    static const std::set<std::string> active = {
        "PENDING",   "RUNNING",     "CONFIGURING",  "COMPLETING",
        "REQUEUED",  "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING",
        "SUSPENDED", "STAGE_OUT",   "SIGNALING",    "RESV_DEL_HOLD",
        "STOPPED"};
    return active.count(state) > 0;
}

TaskStates CombineStates(const FarmJob& job,
                         const std::vector<TaskStates>& per_submission) {
    TaskStates combined;
    for (int32_t t = 0; t < job.TaskCount(); ++t) {
        for (size_t i = 0; i < job.submissions.size(); ++i) {
            // Submissions are visited in order, so the last one that holds the task decides its
            // state.
            const std::vector<int32_t>& tasks = job.submissions[i].tasks;
            if (!tasks.empty() &&
                std::find(tasks.begin(), tasks.end(), t) == tasks.end()) {
                continue;
            }
            // An empty state is stored when the latest submission has none to give. If task 3
            // FAILED in the first job and was resubmitted, it must not show that old FAILED while
            // nothing is known of the new run.
            std::string state;
            if (i < per_submission.size()) {
                const auto it = per_submission[i].find(t);
                if (it != per_submission[i].end()) state = it->second;
            }
            combined[t] = state;
        }
    }
    return combined;
}

TaskFailure ExplainFailure(
    int32_t task, const std::string& state, const std::string& task_log,
    const std::string& slurm_log,
    const std::function<bool(const std::string&)>& exists) {
    TaskFailure failure;
    failure.task = task;
    // The latest run: from its own first line on.
    const std::string start =
        "dmap farm: task " + std::to_string(task) + ", frames ";
    const std::string ended =
        "dmap farm: task " + std::to_string(task) + " ended with exit status ";
    std::istringstream lines(task_log);
    std::string line;
    std::string exit_status;
    while (std::getline(lines, line)) {
        // The log gathers all runs of the task, so a start line drops the error and exit status of
        // the run before it. After the loop both describe the last run alone.
        if (StartsWith(line, start)) {
            failure.error.clear();
            exit_status.clear();
        } else if (StartsWith(line, ended)) {
            exit_status = line.substr(ended.size());
        } else if (StartsWith(line, "dmap: ") &&
                   !StartsWith(line, "dmap: warning: ")) {
            // Later errors replace earlier ones, so the last one of the run is reported.
            failure.error = line;
        }
    }
    // Slurm's log is consulted only when dmap logged no error of its own, for instance because the
    // task was killed from outside. The last line with "error:" in it wins here too.
    if (failure.error.empty()) {
        std::istringstream slurm(slurm_log);
        while (std::getline(slurm, line)) {
            if (line.find("error:") != std::string::npos) failure.error = line;
        }
    }
    const auto cannot = [&](std::string why) {
        failure.resubmit_helps = false;
        failure.why_not = std::move(why);
    };
    const std::string named = QuotedPath(failure.error);
    // Slurm's verdict is tested before the exit status and the message, since a task stopped by a
    // limit may have logged something unrelated earlier. A failure that fits none of the branches
    // keeps the initial values of TaskFailure.
    if (state == "TIMEOUT") {
        cannot(
            "it ran out of its time limit (--time), which a "
            "resubmission keeps");
    } else if (state == "OUT_OF_MEMORY") {
        cannot(
            "it ran out of its memory (--mem), which a resubmission "
            "keeps");
    } else if (exit_status == "2") {
        cannot(
            "dmap render refuses its command as given; submit it again "
            "corrected");
    } else if (failure.error.find("does not exist") != std::string::npos &&
               !named.empty() && !exists(named)) {
        cannot("\"" + named + "\" does not exist");
    }
    return failure;
}

FarmReport MakeReport(const FarmJob& job, const TaskStates& states,
                      const std::string& farm_dir) {
    namespace fs = std::filesystem;
    FarmReport report;
    report.states = states;
    report.task_frames_done.assign(static_cast<size_t>(job.TaskCount()), 0);
    for (const auto& [task, state] : states) {
        if (StateIsActive(state)) report.active = true;
    }
    const fs::path workdir(job.workdir);
    // Once no task is active every frame is checked: one that matches the
    // record its task made as it wrote it is whole (its bytes hashed, at
    // the speed of the disk); any other is decoded through. On all cores,
    // as a network filesystem serves many reads at once.
    std::map<std::string, FileDigest> records;
    // Manifests are read only once no task is active, as check_frame returns before it would look
    // at them otherwise.
    if (!report.active) records = ReadManifests(farm_dir);
    const auto count = static_cast<size_t>(job.frames.count());
    // These vectors are filled by several threads, each index by one call. They hold char because
    // vector<bool> packs several elements into one byte, and writes to neighbouring frames would
    // then race.
    std::vector<char> present(count, 0);
    std::vector<char> trusted(count, 0);
    std::vector<std::string> problems(count);
    // Each frame is a whole file to hash or decode, handed out one by one
    // to a thread a core.
    const auto check_frame = [&](size_t i) {
        const auto frame = static_cast<int32_t>(job.frames.first + int64_t(i));
        const std::string name = job.FramePath(frame);
        // The operator / replaces the working directory when the frame's path is absolute, so both
        // relative and absolute outputs work.
        const std::string path = (workdir / name).string();
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        present[i] = !ec && fs::is_regular_file(path, ec);
        // A present file still counts towards progress while tasks run, but its contents are left
        // alone, as they cannot be judged until the tasks have ended.
        if (report.active) return;
        if (!present[i]) {
            problems[i] = "missing";
            return;
        }
        const auto record = records.find(name);
        // Comparing sizes first spares hashing a file that cannot match. A mismatch is not yet a
        // problem: the frame falls through to ReadableImage and is accepted if it decodes.
        if (record != records.end() &&
            record->second.size == static_cast<int64_t>(size)) {
            const std::optional<FileDigest> digest = DigestOfFile(path);
            if (digest && *digest == record->second) {
                trusted[i] = 1;
                return;
            }
        }
        std::string problem;
        if (!ReadableImage(path, problem)) problems[i] = problem;
    };
    pipeline::ForEachIndexOnAllCores(count, check_frame);
    std::vector<MissingFrame> missing;
    // Back on one thread, the results are gathered in frame order, so the list of missing frames
    // is ascending and the counters need no locking.
    for (size_t i = 0; i < count; ++i) {
        const auto frame = static_cast<int32_t>(job.frames.first + int64_t(i));
        if (present[i]) {
            ++report.frames_done;
            ++report.task_frames_done[static_cast<size_t>(
                job.TaskOfFrame(frame))];
        }
        // The entries are 0 or 1, so adding them counts the frames accepted by their record.
        report.frames_trusted += trusted[i];
        if (!problems[i].empty()) {
            missing.push_back(
                MissingFrame{frame, job.FramePath(frame), problems[i]});
        }
    }
    if (!report.active) {
        const fs::path logs = fs::path(farm_dir) / kFarmLogDir;
        // Paths in a task's messages are resolved against the job's working directory, not against
        // the one the report is made in.
        const auto exists = [&](const std::string& path) {
            std::error_code ec;
            return fs::exists(workdir / path, ec);
        };
        for (int32_t task : TasksToResubmit(job, missing)) {
            const auto state = states.find(task);
            const std::string task_id = job.TaskJobId(task);
            // The task's latest job id, "103" of "103_4", selects the Slurm log of that run. The
            // task's own log has no job id in its name and is shared by its runs.
            const std::string job_id = task_id.substr(0, task_id.find('_'));
            TaskFailure failure = ExplainFailure(
                task, state == states.end() ? "" : state->second,
                TailOf(logs / TaskLogName(task), 1 << 16),
                TailOf(logs / SlurmLogName(job_id, task), 1 << 16), exists);
            // Lines starting with "dmap" are its own messages. Others came from Slurm's log and
            // get the id that squeue and sacct display.
            if (!StartsWith(failure.error, "dmap")) {
                failure.error = AsSlurmShows(failure.error, task_id);
            }
            report.failures.push_back(std::move(failure));
        }
        // Set only on this path: an unset missing means the frames have not been checked, while an
        // empty one means they were and nothing is wrong.
        report.missing = std::move(missing);
        report.temporaries = StrayTemporaries(job);
    }
    return report;
}

std::vector<std::string> StrayTemporaries(const FarmJob& job) {
    namespace fs = std::filesystem;
    // Each folder of the frames, with the frames' file names in it.
    std::map<fs::path, std::set<std::string>> folders;
    // A 64-bit counter lets the loop end even when the last frame is the largest 32-bit number.
    for (int64_t f = job.frames.first; f <= job.frames.last; ++f) {
        const fs::path path = job.FramePath(static_cast<int32_t>(f));
        folders[path.parent_path()].insert(path.filename().string());
    }
    const auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    // The frame name of ".NAME.HOST.PID.N.tmp.EXT", or empty. HOST, the
    // writing node's name, may be any node's: once no task is active, no
    // writer runs anywhere. A name without it is one earlier writers made.
    const auto frame_name = [&](std::string_view name) -> std::string {
        if (name.size() < 2 || name.front() != '.') return {};
        const std::string ext = fs::path(std::string(name)).extension();
        const std::string tail = ".tmp" + ext;
        if (name.size() <= 1 + tail.size() ||
            name.substr(name.size() - tail.size()) != tail) {
            return {};
        }
        std::string_view rest = name.substr(1, name.size() - 1 - tail.size());
        // Peels the counter and then the process number off the end. With the extension ".exr",
        // ".f.0001.exr.node1.123.4.tmp.exr" has become "f.0001.exr.node1.123.4" by now and leaves
        // the loop as "f.0001.exr.node1".
        for (int field = 0; field < 2; ++field) {
            const size_t dot = rest.rfind('.');
            if (dot == std::string_view::npos || !digits(rest.substr(dot + 1)))
                return {};
            rest = rest.substr(0, dot);
        }
        // The writer keeps the frame's own extension last, before HOST.
        if (fs::path(std::string(rest)).extension() != ext) {
            // What is left does not end in the image extension, so its last field must be the
            // host: "f.0001.exr.node1" gives "f.0001.exr". The extension is tested again after the
            // cut, so that a file of another naming scheme is not taken for a temporary.
            const size_t dot = rest.rfind('.');
            if (dot == std::string_view::npos) return {};
            const std::string_view host = rest.substr(dot + 1);
            if (host.empty() ||
                !std::all_of(host.begin(), host.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) ||
                           c == '-';
                })) {
                return {};
            }
            rest = rest.substr(0, dot);
            if (fs::path(std::string(rest)).extension() != ext) return {};
        }
        return std::string(rest);
    };
    std::vector<std::string> found;
    for (const auto& [folder, names] : folders) {
        std::error_code ec;
        const fs::path dir = fs::path(job.workdir) / folder;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Only a name that leads back to a frame of this job is collected, so other hidden
            // files and another job's temporaries in the same folder are left out.
            if (names.count(frame_name(name)) > 0) {
                found.push_back((folder / name).string());
            }
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

std::string StateOf(const FarmReport& report, int32_t task) {
    const auto it = report.states.find(task);
    // A task with no entry and one for which CombineStates stored an empty state are both shown as
    // "unknown".
    return it == report.states.end() || it->second.empty() ? "unknown"
                                                           : it->second;
}

// The job of a task's latest run: "12" of "12_3".
std::string JobOf(const FarmJob& job, int32_t task) {
    const std::string id = job.TaskJobId(task);
    return id.substr(0, id.rfind('_'));
}

// Tasks first..last of one job as Slurm shows them: 12_3, or 12_[3-9].
std::string TasksJobId(const FarmJob& job, int32_t first, int32_t last) {
    if (first == last) return job.TaskJobId(first);
    // Takes the job id from the first task alone, so the caller must pass a range whose tasks
    // belong to one job, as FailureRuns and PrintReport do.
    return JobOf(job, first) + "_[" + std::to_string(first) + "-" +
           std::to_string(last) + "]";
}

std::string TaskFramesText(const FarmJob& job, int32_t first, int32_t last) {
    // With frames 1-10 in chunks of 4, tasks 1 to 2 give "5-10": the first frame of the first task
    // and the last frame of the last.
    return std::to_string(job.TaskFrames(first).first) + "-" +
           std::to_string(job.TaskFrames(last).last);
}

// A message of Slurm's about a run without what differs from one task of
// a cancel or a time limit to the next, its node and its id:
// "slurmstepd: error: *** CANCELLED AT T ***" of
// "slurmstepd-node1: error: *** JOB 15_0 ON node1 CANCELLED AT T ***".
// Others as they are.
std::string RunsAlike(const std::string& error) {
    // All three marks must be there, with the tool's name before the job, or the message is
    // returned whole. A dmap message is never shortened, as its text is particular to the task.
    const size_t job = error.find("*** JOB ");
    const size_t on = error.find(" ON ", job);
    const size_t tool = error.find(": error: ");
    if (StartsWith(error, "dmap") || job == std::string::npos ||
        on == std::string::npos || tool == std::string::npos || tool > job) {
        return error;
    }
    const size_t node_end = error.find(' ', on + 4);
    if (node_end == std::string::npos) return error;
    // Cutting at the first hyphen drops the node from "slurmstepd-node1". If the hyphen comes only
    // after ": error: ", or there is none, the whole tool name is kept.
    const std::string program = error.substr(0, error.find('-'));
    return (program.size() < tool ? program : error.substr(0, tool)) +
           error.substr(tool, job + 4 - tool) + error.substr(node_end + 1);
}

bool HasUnreadable(const FarmJob& job, const FarmReport& report, int32_t task) {
    // Dereferences report.missing, so it may only be called once the frames have been checked;
    // FailureRuns tests that first.
    for (const MissingFrame& m : *report.missing) {
        if (job.TaskOfFrame(m.frame) == task && m.problem != "missing") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<FailureRun> FailureRuns(const FarmJob& job,
                                    const FarmReport& report) {
    std::vector<FailureRun> runs;
    const std::vector<TaskFailure>& f = report.failures;
    // Each run is half-open, from begin up to but not including end, and together the runs cover
    // the failures without gaps. Grouping relies on the failures being in ascending task order,
    // which TasksToResubmit provides.
    for (size_t i = 0; i < f.size();) {
        size_t j = i + 1;
        // A task with an unreadable frame stays alone, since each such frame is reported with its
        // own reason. For the others, every property the report prints for the run must agree with
        // its first task.
        if (report.missing && !HasUnreadable(job, report, f[i].task)) {
            while (j < f.size() && f[j].task == f[j - 1].task + 1 &&
                   JobOf(job, f[j].task) == JobOf(job, f[i].task) &&
                   StateOf(report, f[j].task) == StateOf(report, f[i].task) &&
                   RunsAlike(f[j].error) == RunsAlike(f[i].error) &&
                   f[j].resubmit_helps == f[i].resubmit_helps &&
                   f[j].why_not == f[i].why_not &&
                   !HasUnreadable(job, report, f[j].task)) {
                ++j;
            }
        }
        runs.push_back(FailureRun{i, j});
        i = j;
    }
    return runs;
}

std::string FailedTasksText(const FarmJob& job, const FarmReport& report,
                            const FailureRun& run) {
    const int32_t first = report.failures[run.begin].task;
    const int32_t last = report.failures[run.end - 1].task;
    return (first == last ? "task " + std::to_string(first)
                          : "tasks " + std::to_string(first) + "-" +
                                std::to_string(last)) +
           " (frames " + TaskFramesText(job, first, last) + ", job " +
           TasksJobId(job, first, last) + ", " + StateOf(report, first) + ")";
}

void PrintReport(const FarmJob& job, const FarmReport& report,
                 const std::string& farm_dir, std::ostream& out) {
    out << "Frames " << job.frames.first << '-' << job.frames.last << " of "
        << job.output << " in " << job.TaskCount() << " tasks of " << job.chunk
        << " frames, job";
    for (size_t i = 0; i < job.submissions.size(); ++i) {
        out << (i == 0 ? " " : (i == 1 ? ", resubmitted as " : ", "))
            << job.submissions[i].job_id;
    }
    out << ".\n";

    std::map<std::string, int32_t> counts;
    // Goes over all tasks rather than the entries of report.states, so tasks Slurm says nothing
    // about are counted as "unknown" and the numbers add up to the task count.
    for (int32_t t = 0; t < job.TaskCount(); ++t) ++counts[StateOf(report, t)];
    out << report.frames_done << " of " << job.frames.count()
        << " frames done; tasks:";
    bool first = true;
    for (const auto& [state, n] : counts) {
        out << (first ? " " : ", ") << n << ' ' << state;
        first = false;
    }
    // A line for each run of consecutive tasks of one job in one state:
    // a job of thousands of tasks cancelled, or done, takes a few lines.
    out << ".\n\ntask  frames        job         state        done\n";
    const auto done = [&](int32_t t) {
        return int64_t{report.task_frames_done[static_cast<size_t>(t)]};
    };
    for (int32_t t = 0; t < job.TaskCount();) {
        int32_t last = t;
        // Compares each next task with the first of the run. The job must agree as well, because
        // TasksJobId prints one job id for the whole row.
        while (last + 1 < job.TaskCount() &&
               StateOf(report, last + 1) == StateOf(report, t) &&
               JobOf(job, last + 1) == JobOf(job, t)) {
            ++last;
        }
        int64_t frames_done = 0;
        for (int32_t u = t; u <= last; ++u) frames_done += done(u);
        const std::string tasks =
            t == last ? std::to_string(t)
                      : std::to_string(t) + "-" + std::to_string(last);
        char line[200];
        std::snprintf(
            line, sizeof line, "%4s  %-12s  %-10s  %-11s  %lld/%lld\n",
            tasks.c_str(), TaskFramesText(job, t, last).c_str(),
            TasksJobId(job, t, last).c_str(), StateOf(report, t).c_str(),
            static_cast<long long>(frames_done),
            static_cast<long long>(int64_t{job.TaskFrames(last).last} -
                                   job.TaskFrames(t).first + 1));
        out << line;
        t = last + 1;
    }
    out << '\n';
    if (!report.temporaries.empty()) {
        out << report.temporaries.size()
            << (report.temporaries.size() == 1
                    ? " temporary of a frame being written when its task was "
                      "killed is left (never a frame's own name); dmap farm "
                      "resubmit removes it.\n"
                    : " temporaries of frames being written when their task "
                      "was killed are left (never a frame's own name); dmap "
                      "farm resubmit removes them.\n");
    }
    // Without a check there is nothing more to say, and returning here protects the dereferences
    // of report.missing below.
    if (!report.missing) {
        out << "Tasks are still pending or running; every frame is checked "
               "once they have ended.\n";
        return;
    }
    // After a check, each present frame was either accepted by its record or decoded, so the
    // difference of the two counts is the number decoded, including those that turned out
    // unreadable.
    out << "Checked " << report.frames_done
        << " frames: " << report.frames_trusted
        << " by the record their task made as it wrote them, "
        << report.frames_done - report.frames_trusted << " read through.\n";
    if (report.missing->empty()) {
        out << "All " << job.frames.count()
            << " frames are present and readable.\n";
        return;
    }
    out << report.missing->size() << " of " << job.frames.count()
        << " frames are missing or unreadable, in " << report.failures.size()
        << (report.failures.size() == 1 ? " task" : " tasks") << ":\n";
    size_t helped = 0;
    for (const FailureRun& run : FailureRuns(job, report)) {
        const TaskFailure& f = report.failures[run.begin];
        const int32_t first_task = f.task;
        const int32_t last_task = report.failures[run.end - 1].task;
        out << "  " << FailedTasksText(job, report, run) << ":";
        // The missing as runs; the unreadable each with why.
        std::vector<int32_t> absent;
        std::string unreadable;
        for (const MissingFrame& m : *report.missing) {
            const int32_t task = job.TaskOfFrame(m.frame);
            // Filtering by the run's first and last task is enough, as a run holds consecutive
            // tasks.
            if (task < first_task || task > last_task) continue;
            if (m.problem == "missing") {
                absent.push_back(m.frame);
            } else {
                unreadable += "; " + m.path + " unreadable: " + m.problem;
            }
        }
        std::string frames =
            absent.empty() ? "" : "; missing " + FrameRuns(absent);
        frames += unreadable;
        // Both kinds of entry begin with "; ", so dropping two characters removes the leading
        // separator. There is at least one entry, because a task becomes a failure only through a
        // missing or unreadable frame.
        out << ' ' << frames.substr(2) << '\n';
        out << "    "
            << (run.end - run.begin == 1
                    ? (f.error.empty() ? "its logs name no error" : f.error)
                    : (f.error.empty() ? "their logs name no error"
                                       : RunsAlike(f.error)))
            << '\n';
        if (f.resubmit_helps) {
            // Counts tasks, not runs, so that it can be compared with failures.size() below: a run
            // with begin 2 and end 5 adds 3.
            helped += run.end - run.begin;
            out << "    resubmitting can make "
                << (run.end - run.begin == 1 ? "its" : "their") << " frames\n";
        } else {
            out << "    resubmitting cannot help: " << f.why_not << '\n';
        }
    }
    out << "Logs: " << farm_dir << '/' << kFarmLogDir << "/task-N.log.\n";
    if (helped == report.failures.size()) {
        out << "Render only these tasks again with: dmap farm resubmit "
            << ShellQuote(farm_dir) << '\n';
    } else {
        out << (helped == 0 ? "No task" : "Not every task")
            << " can be made by resubmitting as things stand: change what "
               "is named above first, then: dmap farm resubmit "
            << ShellQuote(farm_dir)
            << "\nwhich leaves out the tasks it cannot help (--force "
               "submits them as they are).\n";
    }
}

std::vector<int32_t> TasksToResubmit(const FarmJob& job,
                                     const std::vector<MissingFrame>& missing) {
    // The set reduces several bad frames of one task to a single entry and returns the tasks in
    // ascending order, which FailureRuns needs to find consecutive ones.
    std::set<int32_t> tasks;
    for (const MissingFrame& m : missing) {
        tasks.insert(job.TaskOfFrame(m.frame));
    }
    return {tasks.begin(), tasks.end()};
}

}  // namespace dmap::cli
