#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# dmap farm end to end on a cluster the fixtures started: of one
# (FarmClusterStart), or of three nodes in namespaces of their own
# (FarmClusterNodesStart). A sequence rendered as a job array matches the
# same render made here, byte for byte; a task killed in the middle of its
# chunk, or a whole node lost, leaves only whole frames, and the job still
# completes.
#
#   farm_test.sh CASE DMAP CLUSTER_DIR EXAMPLES_DIR WORK_DIR
#
# Every wait is bounded, so a broken cluster fails the test instead of
# hanging it.
set -euo pipefail
case_name="$1"
dmap="$2"
cluster="$3"
examples="$4"
work="$5"

readonly wait_seconds=300

if [ -e "$cluster/skipped" ]; then
  echo "the cluster was not started: $(cat "$cluster/skipped")"
  exit 77
fi
# shellcheck disable=SC1091
. "$cluster/env"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The filesystems a run killed midway left mounted.
for m in "$work/full" "$work/ro"; do
  if mountpoint -q "$m" 2>/dev/null; then umount "$m"; fi
done
rm -rf "$work"
# A name with a space and a quote: the batch script must carry it intact.
dir="$work/shot's frames"
mkdir -p "$dir" "$work/local"
cd "$work"

# Every frame of the farm's render is the same file as the local render's.
same_frames() {
  local first="$1" last="$2" n
  for n in $(seq "$first" "$last"); do
    local name
    name="$(printf 'out.%04d.png' "$n")"
    cmp -s "local/$name" "$dir/$name" ||
      fail "frame $n differs from the local render"
  done
}

# How many frames of first..last exist.
frames_present() {
  local first="$1" last="$2" n count=0
  for n in $(seq "$first" "$last"); do
    [ -e "$dir/$(printf 'out.%04d.png' "$n")" ] && count=$((count + 1))
  done
  echo "$count"
}

# Frames large enough to take a good part of a second each on one CPU, so
# that a task can be caught between two of its frames.
make_big_input() {
  "$dmap" render "$examples/input.png" "$examples/map.png" -o big.png -q \
    --set max-horizontal-displacement=800 --set max-vertical-displacement=800 \
    --set expand-output=on
}

# Waits for a task of job $1 among tasks 0..$2 to have written some but
# not all of its 5 frames, and prints it.
task_mid_chunk() {
  local job="$1" last_task="$2" task first present
  local deadline=$((SECONDS + wait_seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    for task in $(seq 0 "$last_task"); do
      first=$((1 + task * 5))
      present="$(frames_present "$first" $((first + 4)))"
      if [ "$present" -ge 1 ] && [ "$present" -le 3 ]; then
        echo "$task"
        return
      fi
    done
    sleep 0.05
  done
  fail "no task of job $job was seen between two of its frames"
}

case "$case_name" in
SequenceMatchesLocalRender)
  # An input sequence of its own (%04d), a still map, an animated slider,
  # 48 frames in chunks of 5: ten tasks, the last one of 3 frames.
  "$dmap" render "$examples/input.png" "$examples/map.png" \
    -o "$work/in.####.png" --frames 1-48 -q \
    --set max-vertical-displacement=0@1,20@48
  render_args=("$work/in.%04d.png" "$examples/map.png"
    --set max-horizontal-displacement=0@1,40@48 --set edge-behavior=on)
  "$dmap" farm submit --chunk 5 --cpus-per-task 1 --mem 200M \
    "${render_args[@]}" -o "$dir/out.####.png" --frames 1-48 |
    tee submit.txt
  farm_dir="$dir/out.####.png.farm"
  [ -f "$farm_dir/job" ] || fail "no job file in $farm_dir"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
    tee status.txt
  grep -q "All 48 frames are present and readable." status.txt ||
    fail "the check did not find every frame"
  grep -q "tasks: 10 COMPLETED" status.txt || fail "not all ten tasks completed"
  # Each task recorded what it wrote, and status trusted those records.
  grep -q "Checked 48 frames: 48 by the record their task made" status.txt ||
    fail "status did not check the frames by their records"
  for n in $(seq 1 48); do
    name="$dir/$(printf 'out.%04d.png' "$n")"
    grep -qxF "$(sha256sum <"$name" | cut -d' ' -f1) $(stat -c %s "$name") $name" \
      "$farm_dir"/manifest/task-* || fail "frame $n is not recorded as it is"
  done
  "$dmap" render "${render_args[@]}" -o "local/out.####.png" --frames 1-48 -q
  same_frames 1 48
  # A frame changed since its task wrote it is read through, not trusted.
  "$dmap" render "${render_args[@]}" -o "$dir/out.0002.png" --frames 1 -q \
    --set max-vertical-displacement=7
  "$dmap" farm status "$farm_dir" >status.txt
  grep -q "Checked 48 frames: 47 by the record their task made as it wrote them, 1 read through." \
    status.txt || fail "a changed frame was trusted: $(cat status.txt)"
  "$dmap" farm resubmit "$farm_dir" | grep -q "Nothing to resubmit" ||
    fail "resubmit found something missing in a complete sequence"
  ;;

KilledTaskResubmitted)
  make_big_input
  render_args=(big.png "$examples/map.png"
    --set max-horizontal-displacement=0@1,40@20)
  "$dmap" farm submit --chunk 5 --cpus-per-task 1 \
    "${render_args[@]}" -o "$dir/out.####.png" --frames 1-20 | tee submit.txt
  farm_dir="$dir/out.####.png.farm"
  job="$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' submit.txt)"
  [ -n "$job" ] || fail "no job id in dmap farm submit's answer"

  # Kill a task with some but not all of its frames written, at once, as
  # a node failure or a preemption without grace would.
  killed="$(task_mid_chunk "$job" 3)"
  scancel --signal=KILL --full "${job}_$killed"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" \
    >status.txt && fail "dmap farm wait reported success with a task killed"
  cat status.txt
  first=$((1 + killed * 5))
  left="$(frames_present "$first" $((first + 4)))"
  [ "$left" -lt 5 ] ||
    fail "task $killed finished its chunk before it was killed"
  grep -q "task $killed (frames $first-$((first + 4)), job ${job}_$killed, CANCELLED): missing" \
    status.txt || fail "the check does not name task $killed"
  grep -q "on .*, job ${job}_$killed\$" "$farm_dir/logs/task-$killed.log" ||
    fail "task $killed's log does not name it as Slurm does"
  grep -q "resubmitting can make its frames" status.txt ||
    fail "status does not say resubmitting helps a killed task"

  # What the killed task left is whole: every frame present reads and
  # matches the local render; no partial file has a frame's name.
  "$dmap" render "${render_args[@]}" -o "local/out.####.png" --frames 1-20 -q
  for n in $(seq 1 20); do
    name="$(printf 'out.%04d.png' "$n")"
    if [ -e "$dir/$name" ]; then
      cmp -s "local/$name" "$dir/$name" || fail "frame $n is not whole"
    fi
  done

  "$dmap" farm resubmit "$farm_dir" | tee resubmit.txt
  grep -q "tasks $killed\.\$" resubmit.txt ||
    fail "resubmit did not submit task $killed alone"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
    tee status.txt
  grep -q "All 20 frames are present and readable." status.txt ||
    fail "the resubmission did not complete the sequence"
  same_frames 1 20
  leftovers="$(find "$dir" -maxdepth 1 -name '.*.tmp.png')"
  [ -z "$leftovers" ] ||
    fail "temporaries left after the resubmission: $leftovers"
  ;;

RequeuedTaskCompletes)
  # Slurm puts a preempted or requeued task back in the queue, and it
  # renders its chunk again from the start, over the frames it had made.
  make_big_input
  render_args=(big.png "$examples/map.png"
    --set max-horizontal-displacement=0@1,40@10)
  "$dmap" farm submit --chunk 5 --cpus-per-task 1 \
    "${render_args[@]}" -o "$dir/out.####.png" --frames 1-10 | tee submit.txt
  farm_dir="$dir/out.####.png.farm"
  job="$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' submit.txt)"
  [ -n "$job" ] || fail "no job id in dmap farm submit's answer"
  task="$(task_mid_chunk "$job" 1)"
  scontrol requeue "${job}_$task"
  # Slurm starts a requeued task again once its first run's credential
  # has expired (the cluster of one makes that 15 s). Starting it sooner
  # (StartTime=now) races the node, which refuses the launch while the
  # credential stands and leaves the task FAILED.
  back=""
  for _ in $(seq 300); do
    if [ "$(squeue -h -j "${job}_$task" -o %T)" = PENDING ]; then
      back=yes
      break
    fi
    sleep 0.1
  done
  [ -n "$back" ] || fail "the requeued task did not come back to the queue"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
    tee status.txt
  grep -q "All 10 frames are present and readable." status.txt ||
    fail "the requeued task did not complete its chunk"
  grep -q "tasks: 2 COMPLETED" status.txt || fail "not both tasks completed"
  scontrol show job -o "${job}_$task" | grep -q "Restarts=1" ||
    fail "task $task did not run again"
  "$dmap" render "${render_args[@]}" -o "local/out.####.png" --frames 1-10 -q
  same_frames 1 10
  ;;

SubmitChecksBeforeSubmitting)
  # Each bad command exits with its status and message, and submits
  # nothing: no farm folder is left behind.
  good=("$examples/input.png" "$examples/map.png" -o "$dir/out.####.png")
  expect() {
    local status="$1" message="$2"
    shift 2
    local got=0
    "$dmap" "$@" >out.txt 2>err.txt || got=$?
    [ "$got" -eq "$status" ] ||
      fail "dmap $*: exit $got, not $status: $(cat err.txt)"
    grep -qF -- "$message" err.txt ||
      fail "dmap $*: no \"$message\" in: $(cat err.txt)"
    [ ! -e "$dir/out.####.png.farm" ] || fail "dmap $*: left a farm folder"
  }
  expect 2 "sets each task's --threads from --cpus-per-task" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10 --threads 4
  expect 2 "leave out --manifest" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10 --manifest=m.txt
  expect 2 "needs the frames to share out" farm submit --chunk 5 "${good[@]}"
  expect 2 "shares out a range of frames" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10x2
  expect 2 "--chunk takes a number of frames from 1 up" \
    farm submit --chunk 0 "${good[@]}" --frames 1-10
  expect 2 "give the farm options first" \
    farm submit "${good[@]}" --frames 1-10 --chunk 5
  expect 2 "--chunk" farm submit "${good[@]}" --frames 1-10
  expect 1 "missing.png" \
    farm submit --chunk 5 "$work/missing.png" "$examples/map.png" \
    -o "$dir/out.####.png" --frames 1-10
  expect 2 "max-horizontal-displacement" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10 \
    --set max-horizontal-displacement=40000
  # The checks dmap render makes of the first input before its first
  # frame: the channels and layer asked for.
  expect 2 "--channels Z: the input has no such channel" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10 --channels Z
  expect 2 "--layer beauty: the input has no layer" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10 --layer beauty
  # The limits a frame's size meets, found by dmap render only when it
  # reaches that frame: an output wider than positions address (frame 3's,
  # by its keyframed displacement), and an input frame that is. The submit
  # refuses with the message the render gives, and queues nothing.
  mkdir -p sizes
  cp "$examples/input.png" sizes/in.0001.png
  python3 - sizes/in.0002.png <<'EOF'
import struct, sys, zlib
w, h = 33000, 2
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data)))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(b"\0" + bytes(4 * w)
                                                  for _ in range(h)))) +
            chunk(b"IEND", b""))
EOF
  refused_as_rendered() {
    local message="$1"
    shift
    local got=0
    "$dmap" render "$@" -o sizes/out.####.png -q 2>render-err.txt || got=$?
    [ "$got" -eq 1 ] && grep -qF "dmap: $message" render-err.txt ||
      fail "dmap render $*: exit $got, $(cat render-err.txt)"
    expect 1 "$(tail -n 1 render-err.txt)" farm submit --chunk 1 \
      --job-name too-large "$@" -o "$dir/out.####.png"
    [ -z "$(squeue -h -n too-large)" ] || fail "dmap farm submit $* queued"
  }
  refused_as_rendered "The output of frame 3 would be 33280 x 330 pixels" \
    "$examples/input.png" "$examples/map.png" --frames 1-3 \
    --set max-horizontal-displacement=10@1,16400@3
  refused_as_rendered "Cannot read \"sizes/in.0002.png\": it is 33000 by 2" \
    sizes/in.%04d.png "$examples/map.png" --frames 1-2
  # sbatch itself refusing (here a configuration without a cluster): the
  # folder made for the job is removed.
  : >"$work/empty-slurm.conf"
  SLURM_CONF="$work/empty-slurm.conf" expect 1 "sbatch failed" \
    farm submit --chunk 5 "${good[@]}" --frames 1-10
  expect 2 "is not a farm folder" farm status "$work"

  # A folder that holds a submission is not given another.
  "$dmap" farm submit --chunk 5 "${good[@]}" --frames 1-10 >/dev/null
  got=0
  "$dmap" farm submit --chunk 5 "${good[@]}" --frames 1-10 \
    >out.txt 2>err.txt || got=$?
  [ "$got" -eq 2 ] && grep -qF "holds a submission already" err.txt ||
    fail "a second submit into one farm folder was not refused: $(cat err.txt)"
  "$dmap" farm wait "$dir/out.####.png.farm" --poll 0.5 \
    --timeout "$wait_seconds" >/dev/null
  ;;

FailedTaskSaysWhy)
  # An input of the sequence goes missing after the submit checked it:
  # its task fails, and status says why, and that resubmitting cannot help
  # until the input is back.
  for n in $(seq 1 10); do
    cp "$examples/input.png" "$(printf 'in.%04d.png' "$n")"
  done
  "$dmap" farm submit --chunk 5 --sbatch-arg=--begin=now+3 \
    in.%04d.png "$examples/map.png" -o "$dir/out.####.png" --frames 1-10 |
    tee submit.txt
  mv in.0007.png aside.png
  farm_dir="$dir/out.####.png.farm"
  job="$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' submit.txt)"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" \
    >status.txt && fail "dmap farm wait reported success with a task failed"
  cat status.txt
  grep -qF "  task 1 (frames 6-10, job ${job}_1, FAILED): missing 6-10
    dmap: Cannot read \"in.0007.png\": the file does not exist.
    resubmitting cannot help: \"in.0007.png\" does not exist" status.txt ||
    fail "status does not say why task 1 failed"
  grep -q "^No task can be made by resubmitting as things stand" status.txt ||
    fail "status suggests a resubmission that would fail again"
  # resubmit agrees: it leaves the task out, says why, and submits nothing,
  # unless --force.
  got=0
  "$dmap" farm resubmit "$farm_dir" >resubmit.txt 2>err.txt || got=$?
  cat resubmit.txt err.txt
  [ "$got" -eq 1 ] || fail "resubmit of a task it cannot help: exit $got"
  grep -qxF "dmap: Left out task 1 (frames 6-10, job ${job}_1, FAILED): resubmitting cannot help: \"in.0007.png\" does not exist." \
    err.txt || fail "resubmit does not say why it leaves task 1 out"
  grep -q "^dmap: Nothing resubmitted" err.txt ||
    fail "resubmit does not say it submitted nothing"
  [ "$(grep -c '^job ' "$farm_dir/job")" -eq 1 ] ||
    fail "resubmit submitted a task it cannot help"
  "$dmap" farm resubmit --force "$farm_dir" | grep -q "tasks 1\.\$" ||
    fail "resubmit --force did not submit task 1"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" \
    >status.txt && fail "the forced resubmission found the input"
  grep -qF "resubmitting cannot help: \"in.0007.png\" does not exist" \
    status.txt || fail "the forced resubmission failed otherwise"
  mv aside.png in.0007.png
  "$dmap" farm status "$farm_dir" >status.txt || true
  grep -q "resubmitting can make its frames" status.txt ||
    fail "status does not see the input back"
  "$dmap" farm resubmit "$farm_dir" | grep -q "tasks 1\.\$" ||
    fail "resubmit did not submit task 1 alone"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
    grep -q "All 10 frames are present and readable." ||
    fail "the resubmission did not complete the sequence"
  ;;

SpreadOverNodes)
  # Twelve tasks on three nodes of two CPUs: every node renders a share.
  render_args=("$examples/input.png" "$examples/map.png"
    --set max-horizontal-displacement=0@1,40@24 --set edge-behavior=on)
  "$dmap" farm submit --chunk 2 "${render_args[@]}" -o "$dir/out.####.png" \
    --frames 1-24 | tee submit.txt
  farm_dir="$dir/out.####.png.farm"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
    tee status.txt
  grep -q "All 24 frames are present and readable." status.txt ||
    fail "the check did not find every frame"
  grep -q "tasks: 12 COMPLETED" status.txt || fail "not all twelve tasks completed"
  echo "Each node's share:"
  for node in node1 node2 node3; do
    share="$(grep -l "^dmap farm: task .* on $node, job" \
      "$farm_dir"/logs/task-*.log | wc -l)"
    echo "  $node: $share of 12 tasks"
    [ "$share" -ge 1 ] || fail "$node rendered nothing"
  done
  "$dmap" render "${render_args[@]}" -o "local/out.####.png" --frames 1-24 -q
  same_frames 1 24
  ;;

NodeLostMidJob)
  # A node dies (its slurmd and its tasks killed at once) while one of its
  # tasks is between two frames: the job still completes, by Slurm's
  # requeue of the node's tasks or else by dmap farm resubmit, and every
  # frame is the local render's.
  make_big_input
  render_args=(big.png "$examples/map.png"
    --set max-horizontal-displacement=0@1,40@30)
  "$dmap" farm submit --chunk 5 "${render_args[@]}" -o "$dir/out.####.png" \
    --frames 1-30 | tee submit.txt
  farm_dir="$dir/out.####.png.farm"
  job="$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' submit.txt)"
  [ -n "$job" ] || fail "no job id in dmap farm submit's answer"
  # A task of node2 with some but not all of its frames written.
  victim=""
  deadline=$((SECONDS + wait_seconds))
  while [ -z "$victim" ] && [ "$SECONDS" -lt "$deadline" ]; do
    for task in $(squeue -h -r -j "$job" -t RUNNING -w node2 -o %K); do
      first=$((1 + task * 5))
      present="$(frames_present "$first" $((first + 4)))"
      if [ "$present" -ge 1 ] && [ "$present" -le 3 ]; then
        victim="$task"
        break
      fi
    done
    sleep 0.05
  done
  [ -n "$victim" ] || fail "no task of node2 was seen between two frames"
  "$examples/../scripts/slurm-cluster" kill-node "$cluster" node2
  echo "node2 killed with task $victim mid-chunk"
  "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" \
    >status.txt || true
  cat status.txt
  if grep -q "All 30 frames are present and readable." status.txt; then
    echo "completed by Slurm's requeue"
  else
    "$dmap" farm resubmit "$farm_dir"
    "$dmap" farm wait "$farm_dir" --poll 0.5 --timeout "$wait_seconds" |
      tee status.txt
    grep -q "All 30 frames are present and readable." status.txt ||
      fail "the resubmission did not complete the sequence"
    echo "completed by dmap farm resubmit"
  fi
  # What the killed tasks left mid-write goes with a resubmission, which
  # has nothing else to do now.
  "$dmap" farm resubmit "$farm_dir" | grep -q "Nothing to resubmit" ||
    fail "resubmit found something missing in a complete sequence"
  [ -z "$(find "$dir" -maxdepth 1 -name '.*.tmp.png')" ] ||
    fail "temporaries left"
  grep -q "on node2, job" "$farm_dir/logs/task-$victim.log" ||
    fail "task $victim's log does not show its run on node2"
  [ -z "$(ip netns pids "$(sed -n 's/^netns \(.*-node2\)$/\1/p' \
    "$cluster/scratch/network")")" ] || fail "processes of node2 still run"
  [ -z "$(squeue -h -j "$job")" ] || fail "tasks of job $job still queued"
  "$dmap" render "${render_args[@]}" -o "local/out.####.png" --frames 1-30 -q
  same_frames 1 30
  ;;

SubmitIsAtomic)
  # A busy controller: sbatch answers after a second, as it may when many
  # submit at once.
  real_sbatch="$(command -v sbatch)"
  mkdir -p slow-bin full-bin
  printf '#!/bin/sh\nsleep 1\nexec %q "$@"\n' "$real_sbatch" >slow-bin/sbatch
  good=("$examples/input.png" "$examples/map.png" -o "$dir/out.####.png"
    --frames 1-10)
  # Two submits into one folder at once: one wins, the other is refused
  # with the winner's job id, and one array is queued.
  for n in 1 2; do
    PATH="$work/slow-bin:$PATH" "$dmap" farm submit --chunk 5 --job-name race \
      "${good[@]}" >"submit-$n.txt" 2>"err-$n.txt" &
    eval "pid_$n=$!"
  done
  status_1=0 status_2=0
  wait "$pid_1" || status_1=$?
  wait "$pid_2" || status_2=$?
  cat submit-*.txt err-*.txt
  if [ "$status_1" -eq 0 ]; then winner=1 loser=2; else winner=2 loser=1; fi
  [ "$(eval echo "\$status_$winner")" -eq 0 ] &&
    [ "$(eval echo "\$status_$loser")" -eq 2 ] ||
    fail "not one submit accepted and one refused: $status_1, $status_2"
  job="$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' "submit-$winner.txt")"
  [ -n "$job" ] || fail "no job id in the winner's answer"
  grep -qF "holds a submission already (job $job)" "err-$loser.txt" ||
    fail "the refused submit does not name job $job"
  queued="$(squeue -h -r -n race -o %F | sort -u)"
  [ "$queued" = "$job" ] || [ -z "$queued" ] ||
    fail "jobs queued besides $job: $queued"
  "$dmap" farm wait "$dir/out.####.png.farm" --poll 0.5 \
    --timeout "$wait_seconds" | grep -q "All 10 frames are present" ||
    fail "the winner's job did not complete"

  # The job file cannot be written once sbatch has accepted the array (the
  # disk is full by then): the array, submitted held, is cancelled before
  # any task runs, and the answer says so.
  mkdir -p full ro
  mount -t tmpfs -o size=1m tmpfs full
  mount -t tmpfs -o ro tmpfs ro
  trap 'umount "$work/full" "$work/ro" 2>/dev/null || true' EXIT
  printf '#!/bin/sh\n%q "$@" || exit\ndd if=/dev/zero of=%q bs=64k 2>/dev/null\nexit 0\n' \
    "$real_sbatch" "$work/full/filler" >full-bin/sbatch
  chmod +x slow-bin/sbatch full-bin/sbatch
  got=0
  PATH="$work/full-bin:$PATH" "$dmap" farm submit --chunk 5 \
    --farm-dir "$work/full/f.farm" "$examples/input.png" "$examples/map.png" \
    -o "$work/full-out.####.png" --frames 1-10 >out.txt 2>err.txt || got=$?
  cat err.txt
  [ "$got" -eq 1 ] || fail "exit $got with the job file unwritable"
  grep -q "Cannot write \".*/f.farm/job\": no space left on device\." err.txt ||
    fail "the answer does not say the job file could not be written"
  cancelled="$(sed -n 's/.*Job \([0-9]*\), which sbatch had accepted held, is cancelled.*/\1/p' err.txt)"
  [ -n "$cancelled" ] || fail "the answer does not name the cancelled job"
  scontrol show job -o "$cancelled" | grep -q "JobState=CANCELLED" ||
    fail "job $cancelled is not cancelled"
  [ -z "$(compgen -G "$work/full-out.*.png")" ] ||
    fail "the cancelled job rendered frames"
  [ ! -e "$work/full/f.farm" ] || fail "the failed submit left its folder"

  # A farm folder that cannot be made is said so in dmap's words.
  got=0
  "$dmap" farm submit --chunk 5 --farm-dir "$work/ro/f.farm" "${good[@]}" \
    >out.txt 2>err.txt || got=$?
  [ "$got" -eq 1 ] &&
    grep -q "Cannot make the farm folder \".*/ro/f.farm.*\": read-only file system\." \
      err.txt || fail "a read-only farm folder: exit $got, $(cat err.txt)"
  umount "$work/full" "$work/ro"
  trap - EXIT
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac

cd /
rm -rf "$work"
echo "$case_name passed"
