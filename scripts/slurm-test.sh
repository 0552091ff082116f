#!/usr/bin/env bash
# Runs examples/sweep.slurm where users run it: on a real one-node Slurm cluster brought up on
# localhost for the purpose and taken down afterwards, whatever happens. Every case is checked
# byte for byte against one clean local run of the same scenario.
#
#   scripts/slurm-test.sh [BUILD_DIR]     BUILD_DIR holds augprep and make_demo (default: build)
#
# Needs root: it installs what is missing (slurmctld slurmd slurm-client munge) and starts the
# daemons by hand, without systemd. As another user it says so and passes, except under CI.
# SLURM_TEST_TRY_GUARDED=1 also runs the cases that wait for an issue, and tells what they saw
# without failing; SLURM_TEST_CASES="array cancel ..." runs only the cases named.
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$PWD
build=$(cd "${1:-build}" && pwd -P)
augprep=$build/augprep
make_demo=$build/make_demo
slurm_script=$repo/examples/sweep.slurm
readonly POLL=0.1                 # seconds between two looks at the scheduler
readonly JOB_SECONDS=120          # the longest a job of a case may take
readonly TIME_LIMIT_SECONDS=240   # a task over its time limit: one minute and Slurm's checks
readonly REQUEUE_SECONDS=300      # a requeued task: Slurm waits a while before starting it again
# The moments of the cancels, in percent of how long an uncancelled task runs on this machine:
# spread over the run, and close together towards its end, where a stop meets a run that is
# completing (a machine's speed varies from run to run, so some fall after the end).
readonly CANCEL_PERCENTS=(0 20 40 55 65 72 78 84 90 100)
readonly MARKER_ENV=AUGPREP_SLURM_TEST_CLUSTER
RECOVERY='augprep: (no year was changed|years up to -?[0-9]+ are done; run again from -?[0-9]+|every year is done; only the run marker is missing|year -?[0-9]+ is partly rewritten; (restore it from a copy|run the same command again to finish it))'

say() { printf 'slurm-test: %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
    if [ "${CI:-}" = true ]; then
        say "needs root (it starts Slurm's daemons), and CI runs as root" >&2
        exit 1
    fi
    say "skipped: needs root (it installs Slurm and starts its daemons)"
    exit 0
fi
for tool in "$augprep" "$make_demo"; do
    if [ ! -x "$tool" ]; then
        say "$tool is missing: build the targets augprep and make_demo first" >&2
        exit 1
    fi
done

# ---------------------------------------------------------------------------------------------
# Installing what is missing. No service may start at install time (there may be no init system
# to stop it again): a policy that refuses every start is put in place for the install only.

install_slurm() {
    local missing=() package
    for package in slurmctld slurmd slurm-client munge; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    say "installing: ${missing[*]}"
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 0755 "$policy"
        own_policy=1
    fi
    local status=0
    {
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
    } >"$work/install.log" 2>&1 </dev/null || status=$?
    [ "$own_policy" -eq 0 ] || rm -f "$policy"
    if [ "$status" -ne 0 ]; then
        cat "$work/install.log" >&2
        say "the install failed" >&2
        return 1
    fi
}

# ---------------------------------------------------------------------------------------------
# Waiting, always with a bound: `within SECONDS WHAT COMMAND...` runs COMMAND until it succeeds.

within() {
    local seconds=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "gave up after ${seconds} s waiting for $what" >&2
            return 1
        fi
        sleep "$POLL"
    done
}

# ---------------------------------------------------------------------------------------------
# The cluster. Everything of it lives in $work/cluster; only the PIDs recorded here are stopped.

munge_pid=
slurmctld_pid=
slurmd_pid=

munge_works() { munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; }

start_munge() {
    if munge_works; then
        say "munge: using the munged that runs already"
        return 0
    fi
    install -d -o munge -g munge -m 0755 /run/munge
    local key=/etc/munge/munge.key
    if [ ! -s "$key" ]; then
        install -d -o munge -g munge -m 0700 /etc/munge
        dd if=/dev/urandom of="$key" bs=1024 count=1 status=none
    fi
    # munged refuses a key that anyone but its owner could read.
    chown munge:munge "$key"
    chmod 0400 "$key"
    runuser -u munge -- /usr/sbin/munged {lock}>&-
    within 10 "munged's PID file" test -s /run/munge/munged.pid
    munge_pid=$(cat /run/munge/munged.pid)
    within 10 "munge to answer" munge_works
}

# A port nobody listens on, from `$1` up.
free_port() {
    local port=$1
    while [ -n "$(ss -Htln "sport = :$port")" ]; do port=$((port + 1)); done
    echo "$port"
}

write_config() {
    local proctrack=$1 dir=$work/cluster hardware controller_port node_port
    hardware=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]* //')
    controller_port=$(free_port 6817)
    node_port=$(free_port $((controller_port + 1)))
    mkdir -p "$dir/state" "$dir/spool"
    cat >"$dir/slurm.conf" <<EOF
ClusterName=augprep-test
SlurmctldHost=localhost
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
AuthType=auth/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=$proctrack
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=512
ReturnToService=2
MailProg=/bin/true
KillWait=2
MinJobAge=3600
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName=localhost $hardware State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
    cat >"$dir/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupAutomount=yes
EOF
}

node_idle() { [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; }
a_step_runs() { timeout 30 srun -t 1 true >/dev/null 2>&1; }

# Brings the cluster up with process tracking `$1`.
cluster_up() {
    local proctrack=$1 dir=$work/cluster
    write_config "$proctrack"
    export SLURM_CONF=$dir/slurm.conf
    rm -f "$dir/slurmctld.pid" "$dir/slurmd.pid"
    slurmctld -c -f "$SLURM_CONF" {lock}>&-
    within 20 "slurmctld's PID file" test -s "$dir/slurmctld.pid"
    slurmctld_pid=$(cat "$dir/slurmctld.pid")
    # The mark in slurmd's environment is inherited by every slurmstepd it starts.
    env "$MARKER_ENV=$work" slurmd -f "$SLURM_CONF" {lock}>&-
    within 20 "slurmd's PID file" test -s "$dir/slurmd.pid"
    slurmd_pid=$(cat "$dir/slurmd.pid")
    within 60 "the node to be idle" node_idle
    within 60 "a first job step to run" a_step_runs
    say "cluster up ($proctrack)"
}

# The slurmstepd processes of this cluster: they outlive slurmd.
our_stepds() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slurmstepd ] || continue
        grep -qxF "$MARKER_ENV=$work" <<<"$(tr '\0' '\n' 2>/dev/null <"$environ")" && echo "$pid"
    done
    return 0
}

no_jobs_left() { [ -z "$(squeue -h -o %i 2>/dev/null)" ]; }
no_stepd_left() { [ -z "$(our_stepds)" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

stop_pid() { # stop_pid PID NAME: SIGTERM, then SIGKILL when it does not go
    local pid=$1 name=$2
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    if ! within 15 "$name to end" gone "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        within 5 "$name to end" gone "$pid" || true
    fi
}

cluster_down() {
    if [ -n "$slurmctld_pid" ] && kill -0 "$slurmctld_pid" 2>/dev/null; then
        scancel --quiet --user=root 2>/dev/null || true
        within 30 "the jobs to end" no_jobs_left || true
    fi
    within 15 "every slurmstepd to end" no_stepd_left || true
    local stepd
    for stepd in $(our_stepds); do kill -KILL "$stepd" 2>/dev/null || true; done
    stop_pid "$slurmd_pid" slurmd
    stop_pid "$slurmctld_pid" slurmctld
    slurmd_pid=''
    slurmctld_pid=''
}

show_logs() {
    local log
    for log in "$work/cluster/slurmctld.log" "$work/cluster/slurmd.log" /var/log/munge/munged.log; do
        [ -f "$log" ] || continue
        printf '\n--- %s (last 80 lines) ---\n' "$log"
        tail -n 80 "$log"
    done
}

# What a failed case printed, last of all: a log that only shows its tail still names the cause.
show_failures() {
    local name
    for name in "${failures[@]}"; do
        printf '\n--- case %s: what it printed ---\n' "$name"
        cat "$work/case-$name.log" 2>/dev/null || true
    done
    [ ${#failures[@]} -eq 0 ] || say "failed: ${failures[*]}"
}

finish() {
    local status=$?
    trap - EXIT INT TERM
    release_holds
    cluster_down
    stop_pid "$munge_pid" munged
    if [ "$status" -ne 0 ]; then
        show_logs >&2
        show_failures >&2
    fi
    rm -rf "$work"
    exit "$status"
}

# ---------------------------------------------------------------------------------------------
# Scenarios and what a case checks.

GRID_SUFFIXES=(.mi .agw .06.pmp .07.pmp .08.pmp .09.pmp .06.rcg .07.rcg .08.rcg .09.rcg)

# A copy of the demo scenario at `$1`, its range extended to 2006..`$2` (2007 when not given) with
# the grid files of the demo's two years taken in turn.
scenario() {
    local dir=$1 last=${2:-2007} year source suffix
    "$make_demo" "$dir" >/dev/null
    for ((year = 2008; year <= last; year++)); do
        source=$((2006 + year % 2))
        for suffix in "${GRID_SUFFIXES[@]}"; do cp "$dir/$source$suffix" "$dir/$year$suffix"; done
        printf '%s 0.%s\r\n' "$year" "$((year % 9 + 1))" >>"$dir/years.txt"
    done
    printf 'years.txt\nretired.txt\nsources.txt\n2006 %s\n' "$last" >"$dir/answers.txt"
}

# A clean local run of a scenario: what every case is checked against.
clean_run() {
    local dir=$1
    (cd "$dir" && "$augprep" <answers.txt >/dev/null 2>&1)
}

# The grid files and run marker of `$1` are those of the clean run `$2`, byte for byte, and no
# temporary file is left.
same_as_clean() {
    local dir=$1 clean=$2 name ok=0
    for name in "$clean"/[0-9]*.* "$clean/Already.Ran"; do
        name=${name##*/}
        if ! cmp -s "$dir/$name" "$clean/$name"; then
            echo "    $dir/$name differs from the clean run"
            ok=1
        fi
    done
    if [ -n "$(find "$dir" -maxdepth 1 -name '.*.augprep-*')" ]; then
        echo "    $dir holds a temporary file"
        ok=1
    fi
    return "$ok"
}

case_ok=1
expect() { # expect WHAT COMMAND...: a failed check names WHAT and fails the case
    local what=$1
    shift
    if ! "$@"; then
        echo "    not so: $what"
        case_ok=0
    fi
}

# Submits the sweep from directory `$1` (where dirs.txt is) and prints the job's ID.
submit() {
    local dir=$1
    shift
    local id
    id=$(cd "$dir" && sbatch --parsable "$@" | cut -d';' -f1)
    [[ $id =~ ^[0-9]+$ ]] || { echo "    sbatch gave no job ID" >&2; return 1; }
    echo "$id"
}

# One line a task of job `$1`: "TASK STATE EXITCODE".
task_states() {
    scontrol -o show job "$1" 2>/dev/null | while read -r line; do
        local task state code
        task=$(grep -o 'ArrayTaskId=[^ ]*' <<<"$line" | cut -d= -f2)
        state=$(grep -o 'JobState=[^ ]*' <<<"$line" | cut -d= -f2)
        code=$(grep -o ' ExitCode=[^ ]*' <<<"$line" | cut -d= -f2)
        echo "${task:-none} $state $code"
    done | sort -n
}

job_ended() {
    local states
    states=$(task_states "$1")
    [ -n "$states" ] || return 1
    ! grep -qE ' (PENDING|CONFIGURING|RUNNING|COMPLETING|SUSPENDED|REQUEUED|RESIZING|SIGNALING|STAGE_OUT)' \
        <<<"$states"
}
job_running() { grep -q ' RUNNING ' <<<"$(task_states "$1")"; }
wait_job() { [ -n "$1" ] && within "${2:-$JOB_SECONDS}" "job $1 to end" job_ended "$1"; }

# augprep runs in directory `$1`: a process of that program with that working directory. The
# test compares files, with no command per process: a look takes a few milliseconds, where a
# readlink per process took longer than a whole run and could miss it.
augprep_in() {
    local process
    for process in /proc/[0-9]*; do
        [ "$process/exe" -ef "$augprep" ] && [ "$process/cwd" -ef "$1" ] && return 0
    done
    return 1
}
augprep_started() { augprep_in "$1" && [ -s "$1/augprep.log" ]; }

out_file() { echo "$1/augprep-sweep-$2_$3.out"; } # DIR JOB TASK
has_restart_line() { grep -qxE "$RECOVERY" <<<"$(tr -d '\r' <"$1")"; }
restart_line() { tr -d '\r' <"$1" | grep -xE "$RECOVERY" | tail -n 1; }
last_attempt() { tail -n 1 "$1/augprep.sweep" | cut -d' ' -f2-; }

# A FIFO in place of a grid file, held open without a byte written: augprep waits there until
# it is stopped. The descriptors are closed again by release_holds.
holds=()
hold_at() {
    local file=$1 fd
    rm -f "$file"
    mkfifo "$file"
    exec {fd}<>"$file"
    holds+=("$fd")
}
release_holds() {
    local fd
    for fd in "${holds[@]}"; do exec {fd}>&-; done
    holds=()
}
# Puts back the grid file that a hold replaced.
unhold() { # unhold DIR NAME PRISTINE
    rm -f "$1/$2"
    cp "$3/$2" "$1/$2"
}

# ---------------------------------------------------------------------------------------------
# The cases. Each returns through case_ok; `run_case NAME GUARD ISSUE` skips a guarded one.

passed=0 failed=0 skipped=0
failures=()

run_case() {
    local name=$1 guard=$2 issue=$3 started=$SECONDS
    if [ -n "${SLURM_TEST_CASES:-}" ] && [[ " $SLURM_TEST_CASES " != *" $name "* ]]; then return 0; fi
    if [ "$guard" -ne 1 ] && [ "${SLURM_TEST_TRY_GUARDED:-0}" != 1 ]; then
        say "$name: skipped: needs issue '$issue'"
        skipped=$((skipped + 1))
        return 0
    fi
    say "$name ..."
    case_ok=1
    # The case's lines are kept as well, to be shown again after the daemons' logs.
    "case_${name//-/_}" > >(tee "$work/case-$name.log") 2>&1 || case_ok=0
    wait $! 2>/dev/null || true
    if [ "$guard" -ne 1 ]; then
        say "$name: tried ($([ "$case_ok" -eq 1 ] && echo "it held" || echo "it did not hold")), skipped: needs issue '$issue'"
        skipped=$((skipped + 1))
    elif [ "$case_ok" -eq 1 ]; then
        say "$name: passed ($((SECONDS - started)) s)"
        passed=$((passed + 1))
    else
        say "$name: FAILED"
        failed=$((failed + 1))
        failures+=("$name")
    fi
}

# 1. An array over three scenario directories.
case_array() {
    local dir=$work/array job name states
    mkdir -p "$dir"
    for name in a b c; do scenario "$dir/$name"; done
    printf 'a\n./b/\n%s\n' "$dir/c" >"$dir/dirs.txt"
    job=$(submit "$dir" --array=1-3 "$slurm_script" --augprep "$augprep" dirs.txt)
    wait_job "$job" || return 1
    states=$(task_states "$job")
    expect "every task completed with exit code 0 ($states)" \
        test "$states" = $'1 COMPLETED 0:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0'
    for name in a b c; do
        expect "$name is the clean run" same_as_clean "$dir/$name" "$clean"
        expect "$name's record says done" test "$(last_attempt "$dir/$name")" = "years 2006 2007 done"
        expect "$name's record holds one attempt" test "$(wc -l <"$dir/$name/augprep.sweep")" -eq 1
    done
    expect "task 2's output says done" grep -qx 'done     ./b/' "$(out_file "$dir" "$job" 2)"
}

# 2. A directory that fails in its second year, then the same command once the cause is fixed.
case_failure() {
    local dir=$work/failure job out
    mkdir -p "$dir"
    scenario "$dir/good"
    scenario "$dir/bad"
    rm "$dir/bad/2007.agw"
    printf 'good\nbad\n' >"$dir/dirs.txt"
    job=$(submit "$dir" --array=1-2 "$slurm_script" --augprep "$augprep" dirs.txt)
    wait_job "$job" || return 1
    expect "the failed task's exit code is report 24 ($(task_states "$job"))" \
        grep -qx '2 FAILED 24:0' <<<"$(task_states "$job")"
    out=$(out_file "$dir" "$job" 2)
    expect "its output names the failure and the restart line" \
        grep -qx 'augprep: years up to 2006 are done; run again from 2007' <(tr -d '\r' <"$out")
    expect "its output names the report" grep -q '^augprep: severe (24): end-of-file during read' "$out"
    expect "the record tells the failure" \
        grep -q '^years 2006 2007 failed, exit status 24 | ' <<<"$(last_attempt "$dir/bad")"

    # The directory keeps its run journal: after the fix the same command finishes it exactly.
    expect "bad keeps its run journal" test -f "$dir/bad/.augprep.journal"
    cp "$pristine/2007.agw" "$dir/bad/2007.agw"
    job=$(submit "$dir" --array=2 "$slurm_script" --augprep "$augprep" dirs.txt)
    wait_job "$job" || return 1
    expect "the same command completes" grep -qx '2 COMPLETED 0:0' <<<"$(task_states "$job")"
    expect "it runs the same range" test "$(last_attempt "$dir/bad")" = "years 2006 2007 done"
    expect "good is the clean run" same_as_clean "$dir/good" "$clean"
    expect "bad, run again, is the clean run" same_as_clean "$dir/bad" "$clean"
}

# A task stopped by Slurm (`$2` names how) left its restart line and is resumed exactly:
# directory `$1`, job `$3`, clean run `$4`, the grid file `$5` that a hold replaced (or -) and
# the scenario `$6` it is put back from.
check_stopped_and_resume() {
    local dir=$1 how=$2 job=$3 clean_dir=$4 held=$5 pristine_dir=$6 out state base resumed
    base=${dir%/*}
    out=$(out_file "$base" "$job" 1)
    state=$(task_states "$job")
    if [[ $(last_attempt "$dir") == *" done" ]]; then
        echo "    the run ended before the $how reached it ($state)"
    else
        if ! has_restart_line "$out"; then
            echo "    not so: the $how's restart line is in the task's output"
            case_ok=0
            return 0 # without the line nothing tells where to go on: the directory needs a restore
        fi
        expect "the record says stopped by SIGTERM ($(last_attempt "$dir"))" \
            grep -q ' stopped by SIGTERM' <<<"$(last_attempt "$dir")"
        [ "$held" = - ] || unhold "$dir" "$held" "$pristine_dir"
        # The directory keeps its run journal: the same command goes on from it.
        resumed=$(submit "$base" --array=1 "$slurm_script" --augprep "$augprep" dirs.txt)
        wait_job "$resumed" || return 1
        expect "the same command completes ($(task_states "$resumed"))" \
            grep -qx '1 COMPLETED 0:0' <<<"$(task_states "$resumed")"
    fi
    expect "the directory is the clean run" same_as_clean "$dir" "$clean_dir"
}

# 4. A task over its time limit: held at its second year until Slurm ends it.
case_time_limit_submit() {
    local dir=$work/timelimit
    mkdir -p "$dir"
    scenario "$dir/t"
    hold_at "$dir/t/2007.mi"
    printf 't\n' >"$dir/dirs.txt"
    time_limit_job=$(submit "$dir" --array=1 "$slurm_script" --augprep "$augprep" dirs.txt)
    within 30 "the task to run" job_running "$time_limit_job" &&
        within 30 "augprep to start" augprep_started "$dir/t" &&
        scontrol update jobid="${time_limit_job}_1" TimeLimit=1
}
case_time_limit() {
    local dir=$work/timelimit
    [ -n "${time_limit_job:-}" ] || case_time_limit_submit || return 1
    wait_job "$time_limit_job" "$TIME_LIMIT_SECONDS" || return 1
    expect "Slurm ended the task at its time limit ($(task_states "$time_limit_job"))" \
        grep -q '^1 TIMEOUT ' <<<"$(task_states "$time_limit_job")"
    expect "the restart line names 2007" grep -qx 'augprep: years up to 2006 are done; run again from 2007' \
        <(tr -d '\r' <"$(out_file "$dir" "$time_limit_job" 1)")
    release_holds
    check_stopped_and_resume "$dir/t" "time limit" "$time_limit_job" "$clean" 2007.mi "$pristine"
}

# A task of the long run in `$1`/x, submitted and seen to start.
start_long_task() {
    rm -rf "$1/x" "$1"/*.out
    cp -a "$long_pristine" "$1/x"
    job=$(submit "$1" --array=1 "$slurm_script" --augprep "$augprep" dirs.txt)
    within 30 "the task to run" job_running "$job" &&
        within 30 "augprep to start" augprep_started "$1/x"
}
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

# 3. scancel of a running task, at ten different moments of a long run. How long such a
# run takes from the moment it is seen to start is measured first, on a task left to finish.
case_cancel() {
    local dir=$work/cancel job attempt delay percent run_began run_ms
    mkdir -p "$dir"
    printf 'x\n' >"$dir/dirs.txt"
    start_long_task "$dir" || return 1
    run_began=$(milliseconds)
    wait_job "$job" || return 1
    # The run marker is the last file a run writes.
    run_ms=$(($(date +%s%N -r "$dir/x/Already.Ran") / 1000000 - run_began))
    echo "    an uncancelled task runs ${run_ms} ms once seen to start"
    for ((attempt = 0; attempt < ${#CANCEL_PERCENTS[@]}; attempt++)); do
        start_long_task "$dir" || return 1
        percent=${CANCEL_PERCENTS[attempt]}
        delay=$(printf '%d.%03d' $((run_ms * percent / 100000)) $((run_ms * percent / 100 % 1000)))
        sleep "$delay" # the moment of the cancel, not a wait for an outcome
        scancel "$job"
        wait_job "$job" || return 1
        echo "    cancel $((attempt + 1)) after ${delay} s (${percent}% of an uncancelled one): $(last_attempt "$dir/x")"
        check_stopped_and_resume "$dir/x" cancel "$job" "$long_clean" - -
    done
}

task_pending() { # task job id: requeued and waiting to start again
    [ "$(squeue -h -j "$1" -o %T 2>/dev/null)" = PENDING ]
}

# Slurm holds a requeued task back for a while (its start time lies ahead); nothing in this test
# needs that pause, so the task may start as soon as the node serves.
start_requeued_now() { # task job id
    within 60 "the task to be requeued" task_pending "$1" || return 0
    scontrol update jobid="$1" StartTime=now 2>/dev/null || true
}

# 5. A node failure while a task runs: its processes die at once, the node goes down and comes
# back. The script asks for requeueing, so Slurm starts the task again, and the requeued task
# runs the same command again.
case_node_failure() {
    local dir=$work/nodefail job task pids stepd out
    mkdir -p "$dir"
    scenario "$dir/n"
    hold_at "$dir/n/2007.mi"
    printf 'n\n' >"$dir/dirs.txt"
    job=$(submit "$dir" --array=1 "$slurm_script" --augprep "$augprep" dirs.txt)
    out=$(out_file "$dir" "$job" 1)
    task=${job}_1
    within 30 "the task to run" job_running "$job" || return 1
    within 30 "augprep to start" augprep_started "$dir/n" || return 1
    # Held at 2007 after 2006's commit: a loss between years, so that the outcome is known.
    within 30 "year 2006 to be committed" year_committed "$dir/n" 2006 || return 1
    task=$(task_job_id "$task")
    pids=$(scontrol listpids "$task" | awk 'NR > 1 { print $1 }')
    stepd=$(pgrep -f "^slurmstepd: \[$task\.batch\]" || true)
    # shellcheck disable=SC2086 # lists of PIDs
    kill -KILL $stepd $pids 2>/dev/null || true
    within 15 "augprep to be gone" no_augprep_in "$dir/n" || return 1
    # The grid file is back before the requeued task can start, so that it does not wait there.
    release_holds
    unhold "$dir/n" 2007.mi "$pristine"
    scontrol update nodename=localhost state=down reason=test
    # The node may be back by itself already (ReturnToService=2).
    within 60 "the node to be taken down" node_not_idle || true
    node_serving || scontrol update nodename=localhost state=resume 2>/dev/null || true
    within 60 "the node to serve again" node_serving || return 1
    start_requeued_now "$task"
    within "$REQUEUE_SECONDS" "the requeued task to end" requeued_task_ended "$job" "$out" || return 1
    expect "the task was requeued (its output says so)" grep -q '^requeued n: ' "$out"
    expect "the requeued task completes ($(task_states "$job"))" \
        grep -qx '1 COMPLETED 0:0' <<<"$(task_states "$job")"
    expect "it ran the same command again" grep -q '^resuming n: .*it left its run journal' "$out"
    expect "the record shows the killed attempt, then the same command done" \
        test "$(tail -n 2 "$dir/n/augprep.sweep" | cut -d' ' -f2- | tr '\n' '/')" = \
        "years 2006 2007 running/years 2006 2007 done/"
    expect "the directory is the clean run" same_as_clean "$dir/n" "$clean"
}
no_augprep_in() { ! augprep_in "$1"; }
node_not_idle() { ! node_idle; }
node_serving() { [[ $(sinfo -h -n localhost -o %t 2>/dev/null) =~ ^(idle|alloc|mix)$ ]]; }
# The task was started again (its output says "requeued") and that second run has ended.
requeued_task_ended() { grep -q '^requeued ' "$2" 2>/dev/null && job_ended "$1"; }
year_committed() { # every grid file of year $2 in $1 is the clean run's
    local suffix
    for suffix in "${GRID_SUFFIXES[@]}"; do cmp -s "$1/$2$suffix" "$clean/$2$suffix" || return 1; done
}
task_job_id() { scontrol -o show job "$1" | grep -o '^JobId=[0-9]*' | cut -d= -f2; }

# The user guide's Slurm commands, as printed in docs/sweeps.md between `<!-- NAME -->` and
# `<!-- /NAME -->`.
guide_block() {
    # shellcheck disable=SC2016 # backquotes of Markdown, not of the shell
    sed -n "/^<!-- $1 -->\$/,/^<!-- \\/$1 -->\$/p" "$repo/docs/sweeps.md" | sed -n '/^```sh$/,/^```$/p' |
        grep -v '^```'
}

# 6. sacct, in docs/sweeps.md's form, where the cluster keeps accounting.
case_sacct() {
    local dir=$work/sacct job recipe listed
    mkdir -p "$dir"
    scenario "$dir/a"
    scenario "$dir/b"
    rm "$dir/b/2006.agw"
    printf 'a\nb\n' >"$dir/dirs.txt"
    job=$(submit "$dir" --array=1-2 "$slurm_script" --augprep "$augprep" dirs.txt)
    wait_job "$job" || return 1
    recipe=$(guide_block slurm-resubmit | grep '^sacct ' | sed 's/ *#.*//')
    expect "docs/sweeps.md shows a sacct line with -X" grep -q ' -X' <<<"$recipe"
    listed=$(within 60 "sacct to know the job" sacct_knows "$job" &&
        cd "$dir" && bash -c "${recipe//123456/$job}" | awk '{ print $1 }')
    expect "sacct names only the failed task ($listed)" test "$listed" = "${job}_2"
}
sacct_knows() { grep -q "${1}_2 .*FAILED" <<<"$(sacct -X -n -j "$1" -o JobID,State)"; }
accounting_kept() { ! grep -q 'AccountingStorageType *= *accounting_storage/none' <<<"$(scontrol show config)"; }

# 7. The Slurm commands of docs/sweeps.md, run as printed there from a checkout-like directory.
case_readme() {
    local dir=$work/readme commands submitted job name
    mkdir -p "$dir/runs" "$dir/build"
    ln -s "$repo/examples" "$dir/examples"
    ln -s "$augprep" "$dir/build/augprep"
    for name in one two; do scenario "$dir/runs/$name"; done
    commands=$(guide_block slurm-commands)
    expect "docs/sweeps.md holds the marked Slurm commands" grep -q '^sbatch ' <<<"$commands"
    submitted=$(cd "$dir" && bash -euo pipefail -c "$commands")
    job=$(grep -o 'Submitted batch job [0-9]*' <<<"$submitted" | awk '{ print $4 }')
    expect "sbatch submitted a job ($submitted)" test -n "$job"
    [ -n "$job" ] || return 1
    wait_job "$job" || return 1
    expect "both tasks completed ($(task_states "$job"))" \
        test "$(task_states "$job")" = $'1 COMPLETED 0:0\n2 COMPLETED 0:0'
    for name in one two; do expect "$name is the clean run" same_as_clean "$dir/runs/$name" "$clean"; done
}

# Outside an array job sweep.slurm refuses with one line and touches nothing.
case_not_an_array() {
    local dir=$work/plain job out
    mkdir -p "$dir"
    scenario "$dir/p"
    printf 'p\n' >"$dir/dirs.txt"
    job=$(submit "$dir" "$slurm_script" --augprep "$augprep" dirs.txt)
    wait_job "$job" || return 1
    expect "the job ends with status 2 ($(task_states "$job"))" grep -qx 'none FAILED 2:0' <<<"$(task_states "$job")"
    out=$(find "$dir" -maxdepth 1 -name "augprep-sweep-${job}_*.out" -print -quit)
    expect "its output is one line ($(cat "$out" 2>/dev/null))" test "$(wc -l <"$out")" -eq 1
    expect "the line says to submit with --array" grep -q -- '--array' "$out"
    expect "nothing ran" test ! -e "$dir/p/augprep.log"
}

# ---------------------------------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/augprep-slurm.XXXXXX")
work=$(cd "$work" && pwd -P)
chmod 0755 "$work"
mkdir -p "$work/cluster"
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# One cluster of this kind on a machine at a time: they would share munge and the job cgroups.
exec {lock}>/run/lock/augprep-slurm-test.lock
if ! flock -w 600 "$lock"; then
    say "another slurm-test.sh holds the machine" >&2
    exit 1
fi

started_at=$SECONDS
install_slurm
start_munge
if [ -d /sys/fs/cgroup/freezer ]; then first_proctrack=proctrack/cgroup; else first_proctrack=proctrack/linuxproc; fi
cluster_up "$first_proctrack"
say "ready after $((SECONDS - started_at)) s"

pristine=$work/pristine
clean=$work/clean
scenario "$pristine"
cp -a "$pristine" "$clean"
clean_run "$clean"

# The time limit takes more than a minute: that task is under way while the other cases run.
case_time_limit_submit || true
run_case array 1 ""
run_case failure 1 ""
run_case not-an-array 1 ""
run_case readme 1 ""
if accounting_kept; then
    run_case sacct 1 ""
else
    say "sacct: skipped: this cluster keeps no accounting (AccountingStorageType=accounting_storage/none)"
    skipped=$((skipped + 1))
fi
run_case time-limit 1 ""
run_case node-failure 1 ""

# Cancels under the process tracking that signals every process of the job by itself.
long_pristine=$work/long-pristine
long_clean=$work/long-clean
# Twenty-four years: scancel takes up to a quarter of a second to reach the task, so on a
# fast machine most cancels of a twelve-year run landed after its end.
scenario "$long_pristine" 2029
cp -a "$long_pristine" "$long_clean"
clean_run "$long_clean"
if [ "$first_proctrack" != proctrack/linuxproc ]; then
    cluster_down
    cluster_up proctrack/linuxproc
fi
run_case cancel 1 ""

say "$((SECONDS - started_at)) s in all"
printf 'slurm-test: %d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
[ "$failed" -eq 0 ] || exit 1
