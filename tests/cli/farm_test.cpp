// SPDX-License-Identifier: Apache-2.0
// dmap farm's own logic: chunks, the job file, the batch script run by a
// real shell, Slurm's task states and the report of a farm folder.
#include "cli/farm.h"

#include "cli/manifest.h"

#include "cli/process.h"
#include "imageio/image_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dmap::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::FrameRange;

// Builds the smallest job the tests need: a frame range cut into chunks and one submission with id
// "12". Tests that depend on a field overwrite it afterwards, above all workdir, because "/work"
// is only a placeholder path that is not expected to exist.
FarmJob Job(int32_t first, int32_t last, int32_t chunk) {
    FarmJob job;
    job.frames = FrameRange{first, last};
    job.chunk = chunk;
    job.output = "out/f.####.png";
    job.workdir = "/work";
    // An empty task list stands for the whole array. A list with entries, as later tests use,
    // names just the tasks that were submitted again.
    job.submissions = {{"12", {}}};
    return job;
}

// Makes a fresh directory for one test, which must remove it itself at its end. mkdtemp writes the
// chosen name over the X's in place, so the path has to sit in a writable std::string first. The
// check is an EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
// value.
fs::path TempDir() {
    std::string p = (fs::temp_directory_path() / "dmap-farm-XXXXXX").string();
    EXPECT_NE(::mkdtemp(p.data()), nullptr);
    return p;
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, so a log that
// was never written shows up as a failed search in the caller.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FarmJobTest, ChunksCoverTheRangeOnceInOrder) {
    // The task count is the number of frames divided by the chunk, rounded up: 1-48 by 5 gives 10
    // tasks, the last starting at 1 + 9 * 5 = 46 and holding 3 frames. The last row ends at the
    // largest int32_t, where first + chunk no longer fits in 32 bits: 48 frames by 7 give 7 tasks,
    // the last starting at 2147483600 + 42.
    const struct {
        int32_t first, last, chunk, tasks, last_task_first, last_task_last;
    } cases[] = {
        {1, 48, 5, 10, 46, 48},
        {1, 50, 5, 10, 46, 50},
        {7, 7, 5, 1, 7, 7},
        {-10, -1, 3, 4, -1, -1},
        {1, 48, 100, 1, 1, 48},
        {2147483600, 2147483647, 7, 7, 2147483642, 2147483647},
    };
    for (const auto& c : cases) {
        const FarmJob job = Job(c.first, c.last, c.chunk);
        ASSERT_EQ(job.TaskCount(), c.tasks) << c.first << "-" << c.last;
        // Held in 64 bits because after the last row's final task it becomes 2147483648, one past
        // int32_t.
        int64_t next = c.first;
        for (int32_t t = 0; t < job.TaskCount(); ++t) {
            const FrameRange r = job.TaskFrames(t);
            // Requiring each chunk to start exactly where the one before ended rules out gaps and
            // overlaps at once; the check after the loop then proves that the end of the range was
            // reached.
            EXPECT_EQ(r.first, next);
            EXPECT_LE(r.count(), c.chunk);
            // A 32-bit counter could not step past 2147483647, so this loop would overflow instead
            // of ending for the last row.
            for (int64_t f = r.first; f <= r.last; ++f) {
                EXPECT_EQ(job.TaskOfFrame(static_cast<int32_t>(f)), t);
            }
            next = int64_t{r.last} + 1;
        }
        EXPECT_EQ(next, int64_t{c.last} + 1);
        const FrameRange tail = job.TaskFrames(job.TaskCount() - 1);
        EXPECT_EQ(tail.first, c.last_task_first);
        EXPECT_EQ(tail.last, c.last_task_last);
    }
}

TEST(FarmJobTest, JobFileRoundTrips) {
    // The values are the awkward ones for a text format: a negative first frame beside the range's
    // own dash, a quote and spaces in paths, and options that contain spaces and equals signs.
    FarmJob job = Job(-3, 40, 4);
    job.output = "shot's frames/out %04d.exr";
    job.workdir = "/a b/c";
    job.sbatch_options = {"--partition=render", "--chdir=/a b/c",
                          "--output=/x/slurm-%A_%a.log"};
    // One submission of the whole array and one of picked tasks, where 3, 4 and 5 form a run
    // between single tasks, so both lists and runs must survive.
    job.submissions = {{"100", {}}, {"130", {0, 3, 4, 5, 9}}};
    const FarmJob back = ParseFarmJob(FormatFarmJob(job));
    EXPECT_EQ(back.frames.first, -3);
    EXPECT_EQ(back.frames.last, 40);
    EXPECT_EQ(back.chunk, 4);
    EXPECT_EQ(back.output, job.output);
    EXPECT_EQ(back.workdir, job.workdir);
    EXPECT_EQ(back.sbatch_options, job.sbatch_options);
    // Fatal on purpose, since the lines below index both submissions.
    ASSERT_EQ(back.submissions.size(), 2u);
    EXPECT_EQ(back.submissions[0].job_id, "100");
    EXPECT_TRUE(back.submissions[0].tasks.empty());
    EXPECT_EQ(back.submissions[1].job_id, "130");
    EXPECT_EQ(back.submissions[1].tasks, (std::vector<int32_t>{0, 3, 4, 5, 9}));
    // Comparing the two texts also catches a difference in anything that is written to the file
    // but not compared field by field above.
    EXPECT_EQ(FormatFarmJob(back), FormatFarmJob(job));
}

TEST(FarmJobTest, MalformedJobFilesAreRefused) {
    // Most cases add one bad line to a valid file, so a good value earlier does not excuse a bad
    // one later: a zero chunk, a backward frame range, a job without an id, a backward task list,
    // an unknown key.
    const std::string good = FormatFarmJob(Job(1, 48, 5));
    for (const std::string& text : std::vector<std::string>{
             std::string(""),
             std::string("not a job file\n"),
             "dmap-farm 1\nchunk 5\noutput o.png\nworkdir /w\n",  // no frames
             good + "chunk 0\n",
             good + "frames 9-3\n",
             good + "job\n",
             good + "job 12 3-1\n",
             good + "colour blue\n",
             // more frames than one run plans, which no submit writes
             good + "frames 1-2000000000\n",
         }) {
        EXPECT_THROW(ParseFarmJob(text), std::runtime_error) << text;
    }
}

TEST(FarmScriptTest, ShellQuotingKeepsEveryWordWhole) {
    const std::vector<std::string> words = {
        "plain", "two words", "it's",         "'",           "''",
        "$HOME", "`id`",      "a\"b",         "back\\slash", "semi;colon",
        "*",     "",          "--frames=1-2", "new\nline"};
    // The shell's printf repeats its format until its arguments run out, so each word comes back
    // in its own brackets. A word split in two would give an extra pair, and a lost empty word
    // would drop its "[]". The doubled backslash leaves \n for printf to interpret.
    std::string script = "printf '[%s]\\n'";
    std::string expected;
    for (const std::string& w : words) {
        script += ' ' + ShellQuote(w);
        expected += "[" + w + "]\n";
    }
    const ProgramResult r = RunProgram({"/bin/sh", "-c", script}, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// The batch script under a real shell, with printf standing in for dmap:
// each task hands the render its own chunk, in its own log.
TEST(FarmScriptTest, EachTaskRendersItsChunkIntoItsLog) {
    const fs::path dir = TempDir();
    // The quote, space and dollar sign make the script fail to find its logs unless it quotes the
    // folder's path; an unquoted $dir would be expanded by the shell.
    const fs::path farm_dir = dir / "farm's $dir";
    const fs::path logs = farm_dir / "logs";
    fs::create_directories(logs);
    const FarmJob job = Job(1, 48, 5);
    const std::string script_path = (dir / "render.sh").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before a shell reads it.
    std::ofstream(script_path) << BatchScript(
        job, {"printf", "[%s]\\n", "in put.png", "it's"}, farm_dir.string());
    // First, middle and last task of 1-48 by 5: task 4 starts at 1 + 4 * 5 = 21, and task 9 is cut
    // short at 48.
    const struct {
        const char* task;
        const char* frames;
    } cases[] = {{"0", "1-5"}, {"4", "21-25"}, {"9", "46-48"}};
    for (const auto& c : cases) {
        // env sets the task id for this one run, as Slurm does for a task of an array, and leaves
        // the test's own environment alone.
        const ProgramResult r =
            RunProgram({"env", std::string("SLURM_ARRAY_TASK_ID=") + c.task,
                        "/bin/sh", script_path},
                       10s);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string log =
            Contents(logs / (std::string("task-") + c.task + ".log"));
        EXPECT_NE(
            log.find(std::string("task ") + c.task + ", frames " + c.frames),
            std::string::npos)
            << log;
        // One unbroken match fixes the order as well as the content: the command's own arguments,
        // then the task's manifest path, then its frames, then the line with the exit status. The
        // spaces and the quote must arrive inside single arguments.
        EXPECT_NE(log.find(std::string("[in put.png]\n[it's]\n[--manifest=") +
                           (farm_dir / "manifest/task-").string() + c.task +
                           "]\n[--frames=" + c.frames + "]\ndmap farm: task " +
                           c.task + " ended with exit status 0\n"),
                  std::string::npos)
            << log;
    }
    // Outside a job array it refuses to guess a chunk.
    EXPECT_NE(
        RunProgram({"env", "-u", "SLURM_ARRAY_TASK_ID", "/bin/sh", script_path},
                   10s)
            .status,
        0);
    fs::remove_all(dir);
}

// An option given as two words takes its value with it, so "1-9" goes along with "--frames", while
// the form with an equals sign is one word. Each occurrence is removed, and the other words keep
// their order.
TEST(FarmScriptTest, OptionsAreRemovedInBothForms) {
    EXPECT_EQ(
        WithoutOptions({"in.png", "--frames", "1-9", "-o", "o.png",
                        "--plugin=/x.so", "--frames=3", "--set", "a=1"},
                       {"--frames", "--plugin"}),
        (std::vector<std::string>{"in.png", "-o", "o.png", "--set", "a=1"}));
    // Names must match whole: "--framesx" merely begins with "--frames", so it and its value stay.
    EXPECT_EQ(WithoutOptions({"--framesx", "1"}, {"--frames"}),
              (std::vector<std::string>{"--framesx", "1"}));
}

TEST(FarmScriptTest, ArraySpecsJoinRuns) {
    EXPECT_EQ(ArraySpec({0}), "0");
    // The input is out of order and names 2 twice. Sorted and without the repeat it is 0, 1, 2, 5,
    // 7, 8, 9, which joins into 0-2, 5 and 7-9.
    EXPECT_EQ(ArraySpec({9, 0, 1, 2, 5, 7, 8, 2}), "0-2,5,7-9");
    EXPECT_EQ(ArraySpec({}), "");
}

TEST(FarmStatesTest, SlurmOutputsGiveEachTaskItsState) {
    // Each line holds an array id, a task and a state. The line of job 13 must be left out, or its
    // task 0 would appear as one of job 12's.
    const std::string squeue =
        "12 3 RUNNING\n12 4 PENDING\n13 0 RUNNING\n12 5 PENDING\n";
    EXPECT_EQ(ParseSqueue(squeue, "12"),
              (TaskStates{{3, "RUNNING"}, {4, "PENDING"}, {5, "PENDING"}}));

    // Tasks still waiting share one line, so "[5-7%2]" must expand to 5, 6 and 7, without the %2,
    // Slurm's limit on tasks running at once. "CANCELLED by 0" is cut to its first word, and 120_3
    // must not match merely because its id begins with 12.
    const std::string sacct =
        "12_0|COMPLETED\n12_1|FAILED\n12_2|CANCELLED by 0\n"
        "12_[5-7%2]|PENDING\n120_3|RUNNING\n12_[8,9]|PENDING\n";
    EXPECT_EQ(ParseSacct(sacct, "12"), (TaskStates{{0, "COMPLETED"},
                                                   {1, "FAILED"},
                                                   {2, "CANCELLED"},
                                                   {5, "PENDING"},
                                                   {6, "PENDING"},
                                                   {7, "PENDING"},
                                                   {8, "PENDING"},
                                                   {9, "PENDING"}}));

    // The id to match is the ArrayJobId, since tasks have a JobId of their own, such as 14 and 15.
    // The last two lines are traps: array 120 begins with 12, and a job's name contains the text
    // "ArrayJobId=12".
    const std::string scontrol =
        "JobId=14 ArrayJobId=12 ArrayTaskId=0 JobName=x JobState=COMPLETED "
        "Reason=None\n"
        "JobId=15 ArrayJobId=12 ArrayTaskId=1 JobState=TIMEOUT\n"
        "JobId=12 ArrayJobId=12 ArrayTaskId=2-4 JobState=PENDING\n"
        "JobId=20 ArrayJobId=120 ArrayTaskId=5 JobState=RUNNING\n"
        "JobId=21 JobName=ArrayJobId=12 JobState=FAILED\n";
    EXPECT_EQ(ParseScontrol(scontrol, "12"), (TaskStates{{0, "COMPLETED"},
                                                         {1, "TIMEOUT"},
                                                         {2, "PENDING"},
                                                         {3, "PENDING"},
                                                         {4, "PENDING"}}));
}

TEST(FarmStatesTest, ATaskTakesTheStateOfItsLatestRun) {
    FarmJob job = Job(1, 20, 5);  // tasks 0-3
    // Tasks 1 and 3 were submitted again as job 20, so job 12's word on them no longer counts. Job
    // 20 reports nothing on task 3, which gives it an empty state and not the older CANCELLED.
    // Tasks 0 and 2 keep their states from job 12.
    job.submissions = {{"12", {}}, {"20", {1, 3}}};
    const TaskStates first = {
        {0, "COMPLETED"}, {1, "FAILED"}, {2, "COMPLETED"}, {3, "CANCELLED"}};
    const TaskStates second = {{1, "RUNNING"}};  // task 3 forgotten
    EXPECT_EQ(
        CombineStates(job, {first, second}),
        (TaskStates{
            {0, "COMPLETED"}, {1, "RUNNING"}, {2, "COMPLETED"}, {3, ""}}));
    EXPECT_TRUE(StateIsActive("RUNNING"));
    EXPECT_TRUE(StateIsActive("PENDING"));
    EXPECT_FALSE(StateIsActive("COMPLETED"));
    // A task with no known state is not active, so one that Slurm has forgotten does not hold off
    // the check of the frames.
    EXPECT_FALSE(StateIsActive(""));
}

// A farm folder's frames on disk: a frame that exists is done; once no
// task is active each is checked, by the record its task made or else
// read through, and the missing and the unreadable are listed with their
// tasks.
TEST(FarmReportTest, FramesAreCountedThenCheckedWhenTheTasksHaveEnded) {
    const fs::path dir = TempDir();
    fs::create_directories(dir / "out");
    FarmJob job = Job(1, 10, 4);  // tasks 1-4, 5-8, 9-10
    job.workdir = dir.string();
    std::vector<unsigned char> pixels(2 * 2 * 4, 200);
    const PixelWorld world{pixels.data(), 8, 2, 2, 0, 0, nullptr};
    // Frame 7 is left out, to be the missing one.
    for (int f : {1, 2, 3, 4, 5, 6, 8, 9, 10}) {
        imageio::WriteImage((dir / job.FramePath(f)).string(), world,
                            Depth::k8);
    }
    // Frame 9 now exists but does not decode, so it counts as done while tasks are active and is
    // reported as unreadable once they have ended.
    std::ofstream(dir / job.FramePath(9), std::ios::trunc) << "not a png";
    // What tasks killed while writing frames 6 and 7 leave, on any node,
    // beside names that only look like it.
    for (const char* name :
         {".f.0007.png.node-2.4242.0.tmp.png", ".f.0006.png.4243.1.tmp.png",
          ".f.0007.png.x.0.tmp.png", ".f.0007.png.node2.4242.0.tmp.exr",
          ".f.0007.png.no_de.4242.0.tmp.png", ".other.png.h.1.2.tmp.png",
          ".f.0011.png.h.1.2.tmp.png", "f.0007.png.h.1.2.tmp.png"}) {
        // Just the first two names are leftovers, one with a node name and one without. Each of
        // the others departs in one place: a number missing, another extension, an underscore in
        // the node name, another file's name, a frame outside 1-10, or no leading dot.
        std::ofstream(dir / "out" / name) << "partial";
    }

    // Task 1's log: an earlier run killed, then the latest failing on a
    // missing input; task 2's says nothing.
    const fs::path farm_dir = dir / "out/f.####.png.farm";
    fs::create_directories(farm_dir / "logs");
    std::ofstream(farm_dir / "logs/task-1.log")
        << "dmap farm: task 1, frames 5-8, on node1, job 12_1\n"
           "dmap: Cannot write \"out/f.0005.png\": no space left on device.\n"
           "dmap farm: task 1, frames 5-8, on node2, job 12_1\n"
           "dmap: warning: out/f.0005.png: a channel is left out\n"
           "dmap: Cannot read \"in/7.png\": the file does not exist.\n"
           "dmap farm: task 1 ended with exit status 1\n";

    // Records of what the tasks wrote: frames 1 and 2 as they are; frame
    // 3's record is of other bytes (changed since), frame 10's of a file
    // of the same bytes. A frame that matches its record is trusted
    // without being decoded, so frame 10 is whole even though it does not
    // decode; frame 3 is read through, and being an image is whole too.
    fs::create_directories(farm_dir / "manifest");
    // The file must be replaced before its digest is taken below, so that record and bytes agree
    // although the bytes are no image.
    std::ofstream(dir / job.FramePath(10), std::ios::trunc) << "as recorded";
    {
        // The enclosing block closes this stream, so the records are on disk before the report
        // reads them.
        std::ofstream manifest(farm_dir / "manifest/task-0");
        for (int f : {1, 2}) {
            manifest << FormatManifestLine(
                job.FramePath(f),
                *DigestOfFile((dir / job.FramePath(f)).string()));
        }
        manifest << FormatManifestLine(job.FramePath(3),
                                       {5, std::string(64, 'a')});
    }
    std::ofstream(farm_dir / "manifest/task-2") << FormatManifestLine(
        job.FramePath(10), *DigestOfFile((dir / job.FramePath(10)).string()));

    TaskStates states = {{0, "COMPLETED"}, {1, "RUNNING"}, {2, "COMPLETED"}};
    // With task 1 running, frames are merely counted by existence: 9 of 10, or 4, 3 and 2 by task,
    // with the broken frame 9 included. The list of missing frames stays unset, which differs from
    // an empty one, and no temporaries are named, since a running task may still be writing them.
    FarmReport running = MakeReport(job, states, farm_dir.string());
    EXPECT_TRUE(running.active);
    EXPECT_EQ(running.frames_done, 9);
    EXPECT_EQ(running.task_frames_done, (std::vector<int32_t>{4, 3, 2}));
    EXPECT_FALSE(running.missing);
    EXPECT_TRUE(running.temporaries.empty());

    states[1] = "FAILED";
    const FarmReport ended = MakeReport(job, states, farm_dir.string());
    EXPECT_FALSE(ended.active);
    // Frames 1, 2 and 10 match their records. Frame 3 does not, so it is decoded instead and left
    // out of this count.
    EXPECT_EQ(ended.frames_trusted, 3);
    ASSERT_TRUE(ended.missing);
    ASSERT_EQ(ended.missing->size(), 2u);
    EXPECT_EQ((*ended.missing)[0].frame, 7);
    EXPECT_EQ((*ended.missing)[0].problem, "missing");
    EXPECT_EQ((*ended.missing)[1].frame, 9);
    EXPECT_NE((*ended.missing)[1].problem, "missing");
    // The paths are relative to the job's workdir and in sorted order, not in the order the files
    // were made.
    EXPECT_EQ(ended.temporaries, (std::vector<std::string>{
                                     "out/.f.0006.png.4243.1.tmp.png",
                                     "out/.f.0007.png.node-2.4242.0.tmp.png"}));
    // With chunks of 4 from frame 1, frame 7 belongs to task 1 and frame 9 to task 2. Task 2 is
    // included although Slurm calls it COMPLETED, because the frames on disk decide.
    EXPECT_EQ(TasksToResubmit(job, *ended.missing),
              (std::vector<int32_t>{1, 2}));

    std::ostringstream text;
    PrintReport(job, ended, "out/f.####.png.farm", text);
    EXPECT_NE(text.str().find("9 of 10 frames done; tasks: 2 COMPLETED, "
                              "1 FAILED."),
              std::string::npos)
        << text.str();
    // The pieces are searched for one by one, since the reason after "unreadable: " comes from the
    // image reader and is not fixed here. Task 1 is held back by an input that does not exist,
    // while task 2 could simply run again, so the closing advice is to change what is named first.
    for (const char* line :
         {"   1  5-8           12_1        FAILED       3/4\n",
          "2 of 10 frames are missing or unreadable, in 2 tasks:\n"
          "  task 1 (frames 5-8, job 12_1, FAILED): missing 7\n"
          "    dmap: Cannot read \"in/7.png\": the file does not exist.\n"
          "    resubmitting cannot help: \"in/7.png\" does not exist\n"
          "  task 2 (frames 9-10, job 12_2, COMPLETED): out/f.0009.png "
          "unreadable: ",
          "    its logs name no error\n"
          "    resubmitting can make its frames\n",
          "Not every task can be made by resubmitting as things stand: "
          "change what is named above first, then: dmap farm resubmit "
          "'out/f.####.png.farm'\n"}) {
        EXPECT_NE(text.str().find(line), std::string::npos)
            << line << "\nnot in:\n"
            << text.str();
    }
    fs::remove_all(dir);
}

// A cancelled job of many tasks takes a few lines: runs of tasks alike are
// one line of the table and one entry of the failures, and Slurm's own
// message names the task as squeue does, not by its own job id.
TEST(FarmReportTest, ACancelledJobTakesAFewLinesWithIdsAsSlurmShowsThem) {
    const fs::path dir = TempDir();
    fs::create_directories(dir / "out");
    FarmJob job = Job(1, 40, 2);  // 20 tasks
    job.workdir = dir.string();
    std::vector<unsigned char> pixels(2 * 2 * 4, 200);
    const PixelWorld world{pixels.data(), 8, 2, 2, 0, 0, nullptr};
    // Tasks 0 and 1 have both their frames, and task 2 has frame 5 but not 6, which sets it apart
    // from the tasks that made nothing.
    for (int f : {1, 2, 3, 4, 5}) {
        imageio::WriteImage((dir / job.FramePath(f)).string(), world,
                            Depth::k8);
    }
    const fs::path farm_dir = dir / "out/f.####.png.farm";
    fs::create_directories(farm_dir / "logs");
    // Tasks 3 and 6-7 were running when the job was cancelled; 8's log
    // tells of another time.
    const std::pair<int, const char*> slurm_logs[] = {
        {3,
         "slurmstepd: error: *** JOB 57 ON n1 CANCELLED AT "
         "2026-01-01T00:00:00 ***"},
        {6,
         "slurmstepd-n2: error: *** JOB 60 ON n2 CANCELLED AT "
         "2026-01-01T00:00:00 ***"},
        {7,
         "slurmstepd-n3: error: *** JOB 61 ON n3 CANCELLED AT "
         "2026-01-01T00:00:00 ***"},
        {8,
         "slurmstepd-n3: error: *** JOB 62 ON n3 CANCELLED AT "
         "2026-01-01T00:00:09 ***"}};
    // Slurm's messages carry each task's own job id, 57 or 60 to 62, while the log's name is made
    // from the array id and the task.
    for (const auto& [task, line] : slurm_logs) {
        std::ofstream(farm_dir / "logs" / SlurmLogName("12", task))
            << line << '\n';
    }
    TaskStates states;
    for (int32_t t = 0; t < 20; ++t)
        states[t] = t < 2 ? "COMPLETED" : "CANCELLED";
    const FarmReport report = MakeReport(job, states, farm_dir.string());
    std::ostringstream text;
    PrintReport(job, report, "f.farm", text);
    // The table joins tasks by state, so 2-19 is one row with 1 of 36 frames. The failures split
    // further, by frames made and by message. Tasks 6 and 7 differ just in job id and node, so
    // they share an entry that leaves both out; task 8 was cancelled nine seconds later and stands
    // alone. Of 40 frames 5 exist, so 35 are missing, over tasks 2 to 19.
    for (const char* part :
         {"task  frames        job         state        done\n"
          " 0-1  1-4           12_[0-1]    COMPLETED    4/4\n"
          "2-19  5-40          12_[2-19]   CANCELLED    1/36\n\n",
          "35 of 40 frames are missing or unreadable, in 18 tasks:\n"
          "  task 2 (frames 5-6, job 12_2, CANCELLED): missing 6\n"
          "    its logs name no error\n"
          "    resubmitting can make its frames\n"
          "  task 3 (frames 7-8, job 12_3, CANCELLED): missing 7-8\n"
          "    slurmstepd: error: *** JOB 12_3 ON n1 CANCELLED AT "
          "2026-01-01T00:00:00 ***\n"
          "    resubmitting can make its frames\n"
          "  tasks 4-5 (frames 9-12, job 12_[4-5], CANCELLED): missing "
          "9-12\n"
          "    their logs name no error\n"
          "    resubmitting can make their frames\n"
          "  tasks 6-7 (frames 13-16, job 12_[6-7], CANCELLED): missing "
          "13-16\n"
          "    slurmstepd: error: *** CANCELLED AT 2026-01-01T00:00:00 ***\n"
          "    resubmitting can make their frames\n"
          "  task 8 (frames 17-18, job 12_8, CANCELLED): missing 17-18\n"
          "    slurmstepd-n3: error: *** JOB 12_8 ON n3 CANCELLED AT "
          "2026-01-01T00:00:09 ***\n"
          "    resubmitting can make its frames\n"
          "  tasks 9-19 (frames 19-40, job 12_[9-19], CANCELLED): missing "
          "19-40\n"
          "    their logs name no error\n"
          "    resubmitting can make their frames\n"
          "Logs: f.farm/logs/task-N.log.\n"}) {
        EXPECT_NE(text.str().find(part), std::string::npos)
            << part << "\nnot in:\n"
            << text.str();
    }
    fs::remove_all(dir);
}

// Whether running a task again can make its frames, from its state and
// the latest run in its logs.
TEST(FarmReportTest, AFailedTaskSaysWhyAndWhetherResubmittingHelps) {
    // A log gathers the runs of a task one after another, and this line begins each of them.
    // Repeating it in a case therefore starts a newer run, which hides the errors before it.
    const std::string header =
        "dmap farm: task 3, frames 16-20, on n1, job 9_3\n";
    const std::string missing_input =
        "dmap: Cannot read \"in/16.png\": the file does not exist.\n";
    // Stands in for the disk, so that the verdict on a missing input depends on the named path
    // alone: in/there.png exists and no other file does.
    const auto exists = [](const std::string& path) {
        return path == "in/there.png";
    };
    // Each row gives a state and two logs, then the expected error line and verdict. Slurm's log
    // supplies the error where the latest run's own log has none. A missing input, a refused
    // command (exit status 2) and a time limit would recur on a new run, so resubmitting does not
    // help; a cancelled task, a failed node or an unknown state may well go better. The reason is
    // empty wherever it helps.
    const struct {
        const char* state;
        std::string task_log;
        std::string slurm_log;
        const char* error;
        bool helps;
        const char* why_not;
    } cases[] = {
        {"FAILED",
         header + missing_input +
             "dmap farm: task 3 ended with exit status 1\n",
         "", "dmap: Cannot read \"in/16.png\": the file does not exist.", false,
         "\"in/16.png\" does not exist"},
        // The input has been made since: it can.
        {"FAILED",
         header + "dmap: Cannot read \"in/there.png\": the file does not "
                  "exist.\n",
         "", "dmap: Cannot read \"in/there.png\": the file does not exist.",
         true, ""},
        // Only the latest run counts; a warning is no error.
        {"CANCELLED",
         header + missing_input + header +
             "dmap: warning: x: a channel is left out\n",
         "slurmstepd: error: *** JOB 12 ON n1 CANCELLED AT 2026-01-01 ***\n",
         "slurmstepd: error: *** JOB 12 ON n1 CANCELLED AT 2026-01-01 ***",
         true, ""},
        {"FAILED",
         header + "dmap: --channels Q: the input has no such channel.\n"
                  "dmap farm: task 3 ended with exit status 2\n",
         "", "dmap: --channels Q: the input has no such channel.", false,
         "dmap render refuses its command as given; submit it again "
         "corrected"},
        {"TIMEOUT", header,
         "slurmstepd: error: *** JOB 12 ON n1 CANCELLED AT 2026 DUE TO TIME "
         "LIMIT ***\n",
         "slurmstepd: error: *** JOB 12 ON n1 CANCELLED AT 2026 DUE TO TIME "
         "LIMIT ***",
         false,
         "it ran out of its time limit (--time), which a "
         "resubmission keeps"},
        {"NODE_FAIL", header, "", "", true, ""},
        {"", "", "", "", true, ""},
    };
    for (const auto& c : cases) {
        const TaskFailure f =
            ExplainFailure(3, c.state, c.task_log, c.slurm_log, exists);
        EXPECT_EQ(f.task, 3);
        // The expected errors have no line break at their end, unlike the log lines they come
        // from. The log is printed on failure to show which row it was.
        EXPECT_EQ(f.error, c.error) << c.task_log;
        EXPECT_EQ(f.resubmit_helps, c.helps) << c.task_log;
        EXPECT_EQ(f.why_not, c.why_not) << c.task_log;
    }
}

}  // namespace
}  // namespace dmap::cli
