#!/usr/bin/env bash
#SBATCH --job-name=augprep-sweep
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=01:00:00
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=augprep-sweep-%A_%a.out
#
# augprep over many scenario directories as a Slurm job array: one directory per task, task i
# taking line i of LIST (relative directories are taken from where sbatch was called).
#
#   sbatch --array=1-$(wc -l < LIST) sweep.slurm [--again] [--resume | --restored]
#          [--answers NAME] [--augprep PATH] LIST
#
# The rules are those of sweep.sh: a directory listed twice is refused (by every task that names
# it), a directory holding a run marker is skipped unless --again answers the guard with 1,
# augprep's dialogue and reports go to augprep.log in the directory, and every attempt is
# recorded in augprep.sweep there. A directory that holds augprep's run journal
# (.augprep.journal), or whose last attempt changed no year, is run with the same command as its
# last attempt: after any stop or crash that gives what one uninterrupted run gives. So Slurm may
# requeue a task after a node failure (--requeue, the default here): the requeued task
# (SLURM_RESTART_COUNT above 0) finds its directory's journal and runs the same command again;
# it never takes --again or --restored as leave to start afresh, which its first start did.
# Where no journal is kept, a task whose directory's last attempt did not finish refuses to start
# unless --resume (go on from the year augprep named) or --restored (the grid files were
# restored from a copy) says how. A task ends with augprep's exit status, or by the signal that
# stopped it (Slurm sends SIGTERM at the time limit and on scancel), or with status 2 when it
# refused to start, so the scheduler's accounting shows which directories need care. The
# output file is appended to, so a requeued task's file keeps the lines of the attempt before.
# Slurm copies this script before running it, so give --augprep PATH unless augprep is on PATH.
set -euo pipefail

usage="usage: sbatch --array=1-N sweep.slurm [--again] [--resume | --restored] [--answers NAME] [--augprep PATH] LIST"
answers=answers.txt
again=0
mode=plain
augprep=
while [ $# -gt 1 ]; do
    case $1 in
    --again) again=1; shift ;;
    --resume | --restored) mode=${1#--}; shift ;;
    --answers) answers=$2; shift 2 ;;
    --answers=*) answers=${1#*=}; shift ;;
    --augprep) augprep=$2; shift 2 ;;
    --augprep=*) augprep=${1#*=}; shift ;;
    -*) printf 'sweep.slurm: unknown option %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 1 ] || [[ $1 == -* ]]; then
    echo "$usage" >&2
    exit 2
fi
list=$1
task=${SLURM_ARRAY_TASK_ID:-}
# A plain sbatch runs one task for no line (its output is named ..._4294967294.out): one line
# says so, and nothing else happens.
if [ -z "$task" ]; then
    echo "sweep.slurm: not an array job (SLURM_ARRAY_TASK_ID is not set): submit with sbatch --array=1-N" >&2
    exit 2
fi
if ! [[ $task =~ ^[1-9][0-9]*$ ]]; then
    echo "sweep.slurm: array index $task names no line of the list: they count from 1 (sbatch --array=1-N)" >&2
    exit 2
fi
if [ ! -r "$list" ]; then
    echo "sweep.slurm: cannot read the list $list" >&2
    exit 2
fi
augprep=${augprep:-$(command -v augprep || true)}
if [ -z "$augprep" ] || [ ! -x "$augprep" ]; then
    echo "sweep.slurm: no augprep to run: give --augprep PATH" >&2
    exit 2
fi
case $augprep in /*) ;; *) augprep=$PWD/$augprep ;; esac

dir=$(sed -n "${task}p" "$list")
if [ -z "$dir" ] || [ ! -d "$dir" ]; then
    echo "sweep.slurm: line $task of $list names no directory: '$dir'" >&2
    exit 2
fi
canonical=$(cd "$dir" && pwd -P)

# Two tasks in one directory would augment its grid files twice.
line_number=0
while IFS= read -r other || [ -n "$other" ]; do
    line_number=$((line_number + 1))
    if [ "$line_number" -eq "$task" ] || [ -z "$other" ] || [ ! -d "$other" ]; then continue; fi
    if [ "$(cd "$other" && pwd -P)" = "$canonical" ]; then
        echo "sweep.slurm: $dir is listed twice in $list (lines $task and $line_number): refused" >&2
        exit 2
    fi
done <"$list"

case $answers in /*) answers_file=$answers ;; *) answers_file=$canonical/$answers ;; esac
if [ ! -f "$answers_file" ] || [ ! -r "$answers_file" ]; then
    echo "sweep.slurm: $dir has no readable answers file $answers" >&2
    exit 2
fi

# The record and its reading are those of sweep.sh (kept the same in both scripts).
RECORD=augprep.sweep
RECOVERY='augprep: (no year was changed|years up to -?[0-9]+ are done; run again from -?[0-9]+|every year is done; only the run marker is missing|year -?[0-9]+ is partly rewritten; (restore it from a copy|run the same command again to finish it))'
JOURNAL=.augprep.journal

# The year range of an answers file that holds one answer a line ("START END" on line 4), as
# "START END"; fails for any other layout, since only then can the range be replaced alone.
one_answer_a_line_range() {
    local file=$1 lines=() line
    while IFS= read -r line || [ -n "$line" ]; do
        lines+=("${line%$'\r'}")
    done <"$file"
    while [ ${#lines[@]} -gt 4 ] && [[ ${lines[-1]} =~ ^[[:blank:]]*$ ]]; do
        unset 'lines[-1]'
    done
    [ ${#lines[@]} -eq 4 ] || return 1
    for line in "${lines[@]:0:3}"; do
        [[ $line =~ [^[:blank:]] ]] || return 1
    done
    [[ ${lines[3]} =~ ^[[:blank:]]*(-?[0-9]+)[[:blank:]]*[,[:blank:]][[:blank:]]*(-?[0-9]+)([[:blank:]].*)?$ ]] || return 1
    printf '%s %s\n' "$(whole_number "${BASH_REMATCH[1]}")" "$(whole_number "${BASH_REMATCH[2]}")"
}

whole_number() { # decimal digits with an optional minus, without leading zeros
    case $1 in
    -*) printf -- '-%d' "$((10#${1#-}))" ;;
    *) printf '%d' "$((10#$1))" ;;
    esac
}

last_attempt() { # the last line of a directory's record, empty when it has none
    [ -f "$1/$RECORD" ] || return 0
    tail -n 1 "$1/$RECORD" | tr -d '\r'
}

# A record line in a few words: "the attempt of TIME (years START END) OUTCOME".
attempt_summary() {
    local line=$1 time range outcome
    time=${line%% *}
    line=${line#* years }
    if [[ $line =~ ^(-?[0-9]+\ -?[0-9]+|as\ answered)(\ with\ --again)?\ (.*)$ ]]; then
        range=${BASH_REMATCH[1]}${BASH_REMATCH[2]} outcome=${BASH_REMATCH[3]%% | *}
    else
        range=unknown outcome=$line
    fi
    [ "$outcome" != running ] || outcome="never ended (the sweep was killed, or it still runs)"
    printf 'the attempt of %s (years %s) %s' "$time" "$range" "$outcome"
}

# A run journal in directory $1, whatever kind of file it is, that a run left unfinished. One whose
# last record says "complete", beside the run marker, belongs to a run that ended (a crash came
# between the marker and the journal's removal; augprep deletes it unused): running that
# directory's command again would augment its years a second time.
holds_journal() {
    [ -e "$1/$JOURNAL" ] || [ -L "$1/$JOURNAL" ] || return 1
    [ -f "$1/$JOURNAL" ] && [ ! -L "$1/$JOURNAL" ] || return 0
    [ -n "$(find "$1" -mindepth 1 -maxdepth 1 -iname 'already.ran' -print -quit)" ] || return 0
    [[ $(tail -n 1 "$1/$JOURNAL") != complete\ * ]]
}

# Whether the attempt of record line $1 passed the run guard (augprep --again, or the answer 1).
passed_guard() {
    [[ $1 =~ ^[^\ ]+\ years\ (-?[0-9]+\ -?[0-9]+|as\ answered)\ with\ --again\  ]]
}

# The range to feed when a directory's last attempt (record line $1) runs again, as "FIRST LAST",
# or "- -" for the answers file as it is now: a corrected answers file is taken, since the journal
# knows which years are done. Only an attempt that was itself resumed (its first year later than
# the answers' first; the years before it were done by an attempt before it, which no journal
# knows) keeps its first year, so that no year is augmented twice.
current_range() {
    local line=$1 answers_file=$2 own attempt_range='^[^ ]+ years (-?[0-9]+) (-?[0-9]+) '
    if [[ $line =~ $attempt_range ]] && own=$(one_answer_a_line_range "$answers_file" 2>/dev/null); then
        if [ "${BASH_REMATCH[1]}" -gt "${own% *}" ]; then
            printf '%s %s\n' "${BASH_REMATCH[1]}" "${own#* }"
            return
        fi
    fi
    echo "- -"
}

# How a directory whose last attempt (record line $1) runs again with range $3 ("FIRST LAST" or
# "- -") differs from that attempt, for the line that says so; empty when it runs the same range.
range_change() {
    local line=$1 answers_file=$2 range=$3 now attempt_range='^[^ ]+ years (-?[0-9]+) (-?[0-9]+) '
    [[ $line =~ $attempt_range ]] || return 0
    now=$range
    [ "$now" != "- -" ] || now=$(one_answer_a_line_range "$answers_file" 2>/dev/null) || return 0
    [ "$now" = "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}" ] || printf ' (now years %s, as the answers file says)' "$now"
}

# Whether the attempt of record line $1 ended with augprep's usage status: a request it refused
# before reading or changing anything (a missing table, a range with a typo).
refused_request() {
    [[ $1 =~ \ failed,\ exit\ status\ 2(\ |$) ]]
}

# What the user should do about a directory whose last attempt ended as `$1` (a record line);
# `$2`, `$3` and `$4` are the commands that resume it, that run it whole after a restore, and
# that run its same command again; `$5` is 1 when the directory holds a run journal.
advice_for() {
    local line=$1 resume=$2 restored=$3 same=$4 journal=$5
    if [[ $line =~ \ failed,\ exit\ status\ 3(\ |$) ]]; then
        printf 'augprep refused it for the state of the directory and changed nothing: do what its lines say, then %s' "$resume"
    elif refused_request "$line"; then
        printf 'augprep refused the request and changed nothing: fix what its line names, then %s runs it again' "$same"
    elif [ "$journal" -eq 1 ]; then
        printf 'it keeps its run journal (%s): fix the cause, then %s runs the same command again and finishes it exactly' \
            "$JOURNAL" "$same"
    elif [[ $line =~ ($RECOVERY)$ ]]; then
        case ${BASH_REMATCH[2]} in
        "no year was changed")
            printf 'no year was changed: fix the cause, then %s runs the range again' "$same" ;;
        "years up to "*)
            printf 'earlier years are rewritten: fix the cause, then %s goes on from %s' \
                "$resume" "${BASH_REMATCH[2]##* }" ;;
        "every year is done"*)
            printf 'every year is rewritten: %s writes only the run marker' "$resume" ;;
        *"run the same command again to finish it")
            printf 'a year is partly rewritten: %s runs the same command again and finishes it' "$same" ;;
        *)
            printf 'a year is partly rewritten: restore the grid files from a copy, then %s' "$restored" ;;
        esac
    else
        printf 'how far it came is unknown: restore the grid files from a copy, then %s' "$restored"
    fi
}

refuse() {
    printf 'REFUSED  %s: %s\n' "$dir" "$1"
    exit 2
}
resubmit() { # the command that runs this task again with OPTION (none when empty)
    printf 'sbatch --array=%s sweep.slurm %s... %s' "$task" "${1:+$1 }" "$list"
}

# Only a directory without a run journal may need its year range replaced.
if [ "$mode" = resume ] && ! holds_journal "$canonical" && ! one_answer_a_line_range "$answers_file" >/dev/null; then
    refuse "$answers does not hold one answer a line (three names, then START END): --resume cannot replace its year range"
fi

# A requeued task goes on with what its first start began. --again and --restored asked for a
# fresh start, which that start made already: making it again could augment a year twice.
if [ "${SLURM_RESTART_COUNT:-0}" != 0 ]; then
    echo "requeued $dir: Slurm started this task again (restart ${SLURM_RESTART_COUNT}); it goes on with what its first start began"
    again=0
    [ "$mode" != restored ] || mode=plain
fi

marker=$(find "$canonical" -mindepth 1 -maxdepth 1 -iname 'already.ran' -print -quit)
last=$(last_attempt "$canonical")
journal=0
holds_journal "$canonical" && journal=1
recovery=''
if [[ $last =~ ($RECOVERY)$ ]]; then recovery=${BASH_REMATCH[2]}; fi
range=-
guard_answer=-
unfinished=1
case $last in "" | *" done" | *" restored") unfinished=0 ;; esac
[ "$mode" != restored ] || unfinished=0
# A run writes the marker at its very end only, and a stop that augprep handled leaves its
# restart line: a marker beside an attempt that started without one (it did not pass the guard)
# and left no such line is that attempt's own, so every year of it is done.
if [ "$unfinished" -eq 1 ] && [ -n "$marker" ] && [ -z "$recovery" ] && ! passed_guard "$last"; then
    unfinished=0
fi
if [ "$unfinished" -eq 0 ]; then
    if [ "$again" -eq 1 ]; then
        [ -z "$marker" ] || guard_answer=1
    elif [ -n "$marker" ]; then
        echo "skipped  $dir: it holds the run marker ${marker##*/}, its grid files were augmented once (--again runs it a second time)"
        exit 0
    elif [[ $last == *" done" ]] && [ "$mode" != restored ]; then
        echo "skipped  $dir: $(attempt_summary "$last") (--again runs it a second time)"
        exit 0
    fi
else
    advice=$(advice_for "$last" "$(resubmit --resume)" "$(resubmit --restored)" "$(resubmit '')" 0)
    # A handled stop writes no marker: a marker here was there before the attempt, which passed
    # the guard.
    if passed_guard "$last" || { [ -n "$marker" ] && [ -n "$recovery" ]; }; then guard_answer=1; fi
    if [ "$journal" -eq 1 ] || [ "$recovery" = "no year was changed" ] || refused_request "$last" ||
        [[ $recovery == *"run the same command again to finish it" ]]; then
        # Running the last attempt's command again is exact where augprep keeps a journal, and
        # where that attempt changed no year.
        why="it changed no year"
        [[ $recovery != *"run the same command again to finish it" ]] || why="augprep finishes its partly rewritten year"
        ! refused_request "$last" || why="augprep refused it and changed nothing"
        [ "$journal" -eq 0 ] || why="it left its run journal ($JOURNAL)"
        again_range=$(current_range "$last" "$answers_file")
        [ "$again_range" = "- -" ] || range=$again_range
        echo "resuming $dir: $(attempt_summary "$last")$(range_change "$last" "$answers_file" "$again_range"); $why, so the same command runs again"
    else
        [ "$mode" = resume ] || refuse "$(attempt_summary "$last"); $advice"
        # --resume without a journal: the range comes from augprep's last word on the attempt.
        read -r _ end < <(one_answer_a_line_range "$answers_file")
        case $recovery in
        "years up to "*) range="${recovery##* } $end" ;;
        "every year is done"*) range="$((end + 1)) $end" ;;
        *) refuse "$(attempt_summary "$last"); $advice" ;;
        esac
    fi
fi

record=$canonical/$RECORD
shown_range=$range
[ "$range" != - ] || shown_range=$(one_answer_a_line_range "$answers_file" 2>/dev/null || echo "as answered")
# Whether the attempt passed the guard decides how it is run again after a crash.
[ "$guard_answer" = - ] || shown_range+=" with --again"
# Where the shell around augprep writes augprep's exit status (see below).
status_file=$(mktemp "${TMPDIR:-/tmp}/augprep-sweep-status.XXXXXX" 2>/dev/null) ||
    refuse "cannot make a temporary file in ${TMPDIR:-/tmp}"
started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
printf '%s years %s running\n' "$started" "$shown_range" >>"$record"

# Slurm's SIGTERM (time limit, scancel) is passed on to augprep, which cleans up by itself; the
# task waits for it so that the record tells how the attempt ended. Job control gives the run a
# process group of its own, the one the signal is passed on to, and keeps the background
# augprep's SIGINT and SIGQUIT from being ignored.
stopped_by=
for signal in INT TERM HUP QUIT; do
    # shellcheck disable=SC2064 # the signal's name is meant to be fixed now
    trap "stopped_by=$signal; kill -$signal -- -\$pid 2>/dev/null || true" "$signal"
done
# A signal ends `wait` early, and the child may end in that very moment (a run that is completing
# does not stop): what `wait` says then is not augprep's status. The shell around augprep waits
# for it whatever comes and writes its status down, and keeps quiet about how augprep ended, so
# that the log ends with augprep's own last line.
set -m
(
    trap : INT TERM HUP QUIT
    # A stop also reaches the commands that feed augprep its answers; the pipeline failing by it
    # must not end this shell before augprep's status is written down.
    set +e
    {
        [ "$guard_answer" = - ] || printf '%s\n' "$guard_answer"
        if [ "$range" = - ]; then cat "$answers_file"; else head -n 3 "$answers_file"; printf '%s\n' "$range"; fi
    } 2>/dev/null | (cd "$canonical" && exec "$augprep") >"$canonical/augprep.log" 2>&1
    echo "${PIPESTATUS[1]}" >"$status_file"
) 2>/dev/null &
pid=$!
set +m
while :; do
    status=0
    wait "$pid" || status=$?
    kill -0 "$pid" 2>/dev/null || break
done
# The attempt's outcome is augprep's now. Slurm signals every process of the task: a stop that
# came now would kill the commands below that record the outcome, and leave the attempt recorded
# as running. They, and the task, ignore it; the task then ends with augprep's status.
trap '' INT TERM HUP QUIT
written=$(cat "$status_file" 2>/dev/null || true)
rm -f "$status_file"
[[ ! $written =~ ^[0-9]+$ ]] || status=$written

report=$(grep -a -m 1 -E '^augprep: [a-z]+ \([0-9]+\)' "$canonical/augprep.log" | tr -d '\r' || true)
recovery=$(tail -n 1 "$canonical/augprep.log" | tr -d '\r' | grep -a -x -E "$RECOVERY" || true)
if [ "$status" -eq 0 ]; then
    outcome='done'
    echo "done     $dir"
elif [ "$status" -gt 128 ] && [ "$status" -lt 160 ] && signal=$(kill -l "$((status - 128))" 2>/dev/null); then
    outcome="stopped by SIG$signal"
    echo "STOPPED  $dir (SIG$signal)"
else
    outcome="failed, exit status $status"
    echo "FAILED   $dir (exit status $status)"
fi
[ -z "$report" ] || outcome+=" | $report"
[ -z "$recovery" ] || outcome+=" | $recovery"
{ head -n -1 "$record"; printf '%s years %s %s\n' "$started" "$shown_range" "$outcome"; } >"$record.new" &&
    mv "$record.new" "$record"
if [ "$status" -ne 0 ]; then
    grep -a '^augprep: ' "$canonical/augprep.log" | tr -d '\r' || true
    journal=0
    holds_journal "$canonical" && journal=1
    echo "  $(advice_for "$(last_attempt "$canonical")" "$(resubmit --resume)" "$(resubmit --restored)" "$(resubmit '')" "$journal")"
fi
if [ -n "$stopped_by" ]; then
    trap - "$stopped_by"
    kill -"$stopped_by" $$
fi
exit "$status"
