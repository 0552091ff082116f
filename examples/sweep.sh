#!/usr/bin/env bash
# Runs augprep in many scenario directories side by side, each with its own answers file, and
# tells what state every directory is in. Each run is independent: the parallelism comes from
# xargs -P, not from a scheduler of our own.
#
#   sweep.sh [-j N] [--answers NAME] [--again] [--resume] [--restored] [--augprep PATH]
#            [-f LIST] DIR...
#
# Every directory keeps a record, augprep.sweep, one line per attempt: its start time, its year
# range (and "with --again" when it passed the run guard) and its outcome (done, failed with the
# report, stopped by a signal, or "running" when the attempt never came to an end). augprep keeps
# a run journal (.augprep.journal) in a directory until its run is complete, and running the same
# command again after any stop or crash gives what one uninterrupted run gives. So a directory
# holding a journal is never refused: the sweep runs its last attempt's command again (and says
# so). So is a directory whose last attempt changed no year. Without a journal (an augprep of an
# earlier version, or a directory that keeps none) a run that stopped part way leaves its earlier
# years rewritten, and such a directory is never run from the start again by accident: a plain
# sweep refuses it, --resume goes on from the year augprep's last line names, and --restored
# (after the grid files were restored from a copy) runs the whole range.
#
# A directory listed twice (under any spelling) is refused before anything runs, since two runs
# in one directory would augment its grid files twice. A directory holding a run marker
# (Already.Ran, any letter case) is skipped unless --again asks for a second run, which then
# passes the run guard (augprep --again). An answers file of one answer a line (three names, then
# START END) is handed to augprep as options (--years, --retired, --sources, --range), so that no
# answer is taken for another; any other answers file is fed to the dialogue as it stands. Each
# run's reports (and the dialogue, when there is one) go to augprep.log in its directory.
# Control-C or SIGTERM stops every run (each cleans up by itself), records them as stopped,
# prints the state of every directory and ends by the same signal.
# Exit status: 0 when every directory is done or skipped, 1 when one failed or was refused,
# 2 when the request was refused, 128+n when stopped by signal n.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: sweep.sh [-j N] [--answers NAME] [--again] [--resume] [--restored] [--augprep PATH]
                [-f LIST] DIR...

Runs augprep in every DIR (and every directory listed one a line in LIST), N at a time.
  -j N            runs at the same time (default: the number of processors)
  --answers NAME  the answers file; a relative NAME is taken in each directory
                  (default: answers.txt)
  --again         run also where a run marker is present, answering the guard with 1
                  (the .mi files are augmented a second time)
  --resume        go on where the last attempt in a directory failed or was stopped: where
                  augprep keeps its run journal, the same command again (a plain sweep
                  does that too); without one, from the year augprep's last line named
                  (the answers file must then hold one answer a line)
  --restored      the grid files were restored from a copy: run the whole range again,
                  whatever the last attempt left
  --augprep PATH  the augprep to run (default: augprep on PATH, else ../build/augprep
                  beside this script)
  -f LIST         read further directories from LIST, one a line
Each run's output goes to augprep.log in its directory, and every attempt is recorded in
augprep.sweep there.
EOF
}

# Names come from outside: every control byte (below 0x20, and 0x7F) is written as \xHH, so that a
# directory name cannot move the cursor or recolour the terminal.
escaped() {
    local text=$1 out='' c i
    local LC_ALL=C
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $c == [[:cntrl:]] ]]; then printf -v c '\\x%02X' "'$c"; fi
        out+=$c
    done
    printf '%s' "$out"
}

# One message on standard error, escaped.
complain() {
    printf 'sweep: %s\n' "$(escaped "$1")" >&2
}

fail_usage() {
    complain "$1"
    printf "sweep: 'sweep.sh --help' tells the options\n" >&2
    exit 2
}

jobs=$(nproc 2>/dev/null || echo 2)
answers=answers.txt
again=0
mode=plain
augprep=
given=()

while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    -j) [ $# -ge 2 ] || fail_usage "-j needs a number"; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --answers) [ $# -ge 2 ] || fail_usage "--answers needs a name"; answers=$2; shift 2 ;;
    --answers=*) answers=${1#*=}; shift ;;
    --augprep) [ $# -ge 2 ] || fail_usage "--augprep needs a path"; augprep=$2; shift 2 ;;
    --augprep=*) augprep=${1#*=}; shift ;;
    --again) again=1; shift ;;
    --resume | --restored)
        [ "$mode" = plain ] || [ "$mode" = "${1#--}" ] || fail_usage "--resume and --restored exclude each other"
        mode=${1#--}
        shift
        ;;
    -f)
        [ $# -ge 2 ] || fail_usage "-f needs a file"
        if [ ! -f "$2" ] || [ ! -r "$2" ]; then fail_usage "cannot read the list $2"; fi
        while IFS= read -r line || [ -n "$line" ]; do
            [ -n "$line" ] && given+=("$line")
        done <"$2"
        shift 2
        ;;
    --) shift; given+=("$@"); break ;;
    -*) fail_usage "unknown option $1" ;;
    *) given+=("$1"); shift ;;
    esac
done

[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail_usage "-j needs a whole number of 1 or more, not '$jobs'"
[ ${#given[@]} -gt 0 ] || fail_usage "no directory given"
[ -n "$answers" ] || fail_usage "--answers needs a name"

absolute_path() { # the path made absolute, without resolving its last component
    case $1 in
    /*) printf '%s\n' "$1" ;;
    */*) printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd -P)" "$(basename "$1")" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}

if [ -z "$augprep" ]; then
    augprep=$(command -v augprep || true)
    [ -n "$augprep" ] || augprep=$(dirname "$0")/../build/augprep
fi
if [ ! -f "$augprep" ] || [ ! -x "$augprep" ]; then
    fail_usage "no augprep at $augprep (give --augprep PATH)"
fi
augprep=$(absolute_path "$augprep")

RECORD=augprep.sweep
# augprep's last line on standard error after every stop that is not a completed run. A year is
# partly rewritten only by a failed rename: with a run journal augprep finishes it when the same
# command runs again, without one it must be restored from a copy.
RECOVERY='augprep: (no year was changed|years up to -?[0-9]+ are done; run again from -?[0-9]+|every year is done; only the run marker is missing|year -?[0-9]+ is partly rewritten; (restore it from a copy|run the same command again to finish it))'
# What augprep keeps in a directory from the start of a run to its end; any stop or crash leaves
# it behind, and the same command again then finishes the directory exactly.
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

# The table name of one answer line, as the dialogue reads it: a quoted name (its quote doubled
# inside for one) or an unquoted one up to a blank, tab, comma or slash. Fails for what only the
# dialogue can read as it means it: an empty line, a null, a repeat count, an open quote.
# shellcheck disable=SC2317 # called through xargs
answer_name() {
    local line=$1 quote rest name=
    line=${line#"${line%%[![:blank:]]*}"}
    case $line in
    \'* | \"*)
        quote=${line:0:1} rest=${line:1}
        while :; do
            case $rest in
            *"$quote"*)
                name+=${rest%%"$quote"*} rest=${rest#*"$quote"}
                [ "${rest:0:1}" = "$quote" ] || break
                name+=$quote rest=${rest:1}
                ;;
            *) return 1 ;;
            esac
        done
        ;;
    "" | ,* | /*) return 1 ;;
    *)
        [[ ! $line =~ ^[0-9]+\* ]] || return 1
        name=${line%%[[:blank:],/]*}
        ;;
    esac
    [ -n "$name" ] || return 1
    printf '%s' "$name"
}

# augprep's options for an answers file of one answer a line, NUL-separated, with RANGE ("START
# END", or "-" for the file's own) as --range; fails for any other answers file.
# shellcheck disable=SC2317 # called through xargs
answer_options() {
    local file=$1 range=$2 lines=() line names=() name first last range_of_file
    range_of_file=$(one_answer_a_line_range "$file") || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        lines+=("${line%$'\r'}")
    done <"$file"
    for line in "${lines[@]:0:3}"; do
        name=$(answer_name "$line") || return 1
        names+=("$name")
    done
    [ "$range" != - ] || range=$range_of_file
    read -r first last <<<"$range"
    # An empty range (a run that has only its marker left to write) is the dialogue's alone.
    [ "$first" -le "$last" ] || return 1
    printf '%s\0' --years "${names[0]}" --retired "${names[1]}" --sources "${names[2]}" --range "$first" "$last"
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

# Every check comes before the first run: a refused request changes nothing anywhere.
declare -A first_spelling=()
directories=() # canonical paths, in the order given
refused=0
for name in "${given[@]}"; do
    if [ ! -d "$name" ]; then
        complain "$name is not a directory"
        refused=1
        continue
    fi
    canonical=$(cd "$name" && pwd -P)
    if [ -n "${first_spelling[$canonical]+set}" ]; then
        if [ "${first_spelling[$canonical]}" = "$name" ]; then
            complain "$name is listed twice"
        else
            complain "$name is listed twice (also as ${first_spelling[$canonical]})"
        fi
        refused=1
        continue
    fi
    first_spelling[$canonical]=$name
    case $answers in
    /*) answers_file=$answers ;;
    *) answers_file=$canonical/$answers ;;
    esac
    if [ ! -f "$answers_file" ] || [ ! -r "$answers_file" ]; then
        complain "$name has no readable answers file $answers"
        refused=1
        continue
    fi
    # Only a directory without a run journal may need its year range replaced.
    if [ "$mode" = resume ] && ! holds_journal "$canonical" && ! one_answer_a_line_range "$answers_file" >/dev/null; then
        printf 'sweep: %s: %s does not hold one answer a line (three names, then START END): --resume cannot replace its year range\n' \
            "$name" "$answers" >&2
        refused=1
        continue
    fi
    directories+=("$canonical")
done
if [ "$refused" -ne 0 ]; then
    echo "sweep: nothing was run" >&2
    exit 2
fi

results=$(mktemp -d "${TMPDIR:-/tmp}/sweep.XXXXXX")
trap 'rm -rf "$results"' EXIT

# Decides, for each directory, whether it runs and with what: "run FIRST LAST GUARD", where
# FIRST LAST is the year range to feed in place of the answers' own ("- -" for the answers
# unchanged) and GUARD the answer to the run guard ("-" for none); "resume FIRST LAST GUARD TEXT"
# for the same command as the last attempt's, run again; "skipped TEXT" or "refused TEXT"
# otherwise.
plan_for() {
    local dir=$1 name=$2 answers_file=$3 marker last range end journal=0 recovery='' guard=-
    marker=$(find "$dir" -mindepth 1 -maxdepth 1 -iname 'already.ran' -print -quit)
    last=$(last_attempt "$dir")
    if holds_journal "$dir"; then journal=1; fi
    if [[ $last =~ ($RECOVERY)$ ]]; then recovery=${BASH_REMATCH[2]}; fi
    local unfinished=1
    case $last in "" | *" done" | *" restored") unfinished=0 ;; esac
    if [ "$mode" = restored ]; then unfinished=0; fi
    # A run writes the marker at its very end only, and a stop that augprep handled leaves its
    # restart line: a marker beside an attempt that started without one (it did not pass the
    # guard) and left no such line is that attempt's own, so every year of it is done.
    if [ "$unfinished" -eq 1 ] && [ -n "$marker" ] && [ -z "$recovery" ] && ! passed_guard "$last"; then
        unfinished=0
    fi
    if [ "$unfinished" -eq 0 ]; then
        if [ "$again" -eq 1 ]; then
            echo "run - - $([ -n "$marker" ] && echo 1 || echo -)"
        elif [ -n "$marker" ]; then
            echo "skipped it holds the run marker ${marker##*/}, its grid files were augmented once (--again runs it a second time)"
        elif [[ $last == *" done" ]] && [ "$mode" != restored ]; then
            echo "skipped $(attempt_summary "$last") (--again runs it a second time)"
        else
            echo "run - - -"
        fi
        return
    fi
    # A handled stop writes no marker: a marker here was there before the attempt, which passed
    # the guard.
    if passed_guard "$last" || { [ -n "$marker" ] && [ -n "$recovery" ]; }; then guard=1; fi
    # Running the last attempt's command again is exact where augprep keeps a journal, and where
    # that attempt changed no year.
    if [ "$journal" -eq 1 ] || [ "$recovery" = "no year was changed" ] || refused_request "$last" ||
        [[ $recovery == *"run the same command again to finish it" ]]; then
        local why="it changed no year"
        [[ $recovery != *"run the same command again to finish it" ]] || why="augprep finishes its partly rewritten year"
        ! refused_request "$last" || why="augprep refused it and changed nothing"
        [ "$journal" -eq 0 ] || why="it left its run journal ($JOURNAL)"
        local again_range
        again_range=$(current_range "$last" "$answers_file")
        echo "resume $again_range $guard $(attempt_summary "$last")$(range_change "$last" "$answers_file" "$again_range"); $why, so the same command runs again"
        return
    fi
    if [ "$mode" != resume ]; then
        echo "refused $(attempt_summary "$last"); $(advice_for "$last" "sweep.sh --resume $name" "sweep.sh --restored $name" "sweep.sh $name" 0)"
        return
    fi
    # --resume without a journal: the range comes from augprep's last word on the attempt.
    read -r _ end < <(one_answer_a_line_range "$answers_file")
    case $recovery in
    "years up to "*) range="${recovery##* } $end" ;;
    "every year is done"*) range="$((end + 1)) $end" ;;
    *)
        echo "refused $(attempt_summary "$last"); $(advice_for "$last" "sweep.sh --resume $name" "sweep.sh --restored $name" "sweep.sh $name" 0)"
        return
        ;;
    esac
    echo "run $range $guard"
}

# One directory's run, in a shell of its own. It always returns 0 so that xargs goes on with the
# other directories; the outcome is left in $SWEEP_RESULTS/INDEX for the summary, and in the
# directory's record.
# shellcheck disable=SC2317 # called through xargs
run_one() {
    local index=$1 dir=$2 name=$3 range=$4 guard_answer=$5 answers_file status=0 pid started
    local result=$SWEEP_RESULTS/$index record=$2/$SWEEP_RECORD shown_range outcome report recovery signal
    case $SWEEP_ANSWERS in
    /*) answers_file=$SWEEP_ANSWERS ;;
    *) answers_file=$dir/$SWEEP_ANSWERS ;;
    esac
    if [ -e "$SWEEP_RESULTS/stopping" ]; then return 0; fi
    if ! : >"$dir/augprep.log" 2>/dev/null || ! touch "$record" 2>/dev/null; then
        echo nolog >"$result"
        printf 'FAILED   %s: cannot write %s and %s\n' "$name" "$dir/augprep.log" "$record"
        return 0
    fi
    shown_range=$range
    if [ "$range" = - ]; then
        shown_range=$(one_answer_a_line_range "$answers_file" 2>/dev/null || echo "as answered")
    fi
    # Whether the attempt passed the guard decides how it is run again after a crash.
    [ "$guard_answer" = - ] || shown_range+=" with --again"
    started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    printf '%s years %s running\n' "$started" "$shown_range" >>"$record"
    # The sweep passes each stop on to the run's process group, and this shell waits for augprep's
    # end. Job control gives the run that group and keeps a background augprep's SIGINT and
    # SIGQUIT from being ignored.
    trap ':' INT TERM HUP QUIT
    local options=()
    mapfile -d '' options < <(answer_options "$answers_file" "$range" 2>/dev/null || true)
    # A signal ends `wait` early, and the child may end in that very moment (a run that is
    # completing does not stop): what `wait` says then is not augprep's status. The shell around
    # augprep waits for it whatever comes and writes its status down, and keeps quiet about how
    # augprep ended, so that the log ends with augprep's own last line.
    set -m
    (
        trap ':' INT TERM HUP QUIT
        if [ ${#options[@]} -gt 0 ]; then
            [ "$guard_answer" = - ] || options+=(--again)
            (cd "$dir" && exec "$SWEEP_AUGPREP" "${options[@]}" </dev/null) >"$dir/augprep.log" 2>&1
        else
            {
                [ "$guard_answer" = - ] || printf '%s\n' "$guard_answer"
                if [ "$range" = - ]; then cat "$answers_file"; else head -n 3 "$answers_file"; printf '%s\n' "$range"; fi
            } 2>/dev/null | (cd "$dir" && exec "$SWEEP_AUGPREP") >"$dir/augprep.log" 2>&1
        fi
        echo "${PIPESTATUS[-1]}" >"$result.status"
    ) 2>/dev/null &
    pid=$!
    set +m
    echo "$pid" >"$result.pid"
    if [ -e "$SWEEP_RESULTS/stopping" ]; then kill -"$(cat "$SWEEP_RESULTS/stopping")" -- -"$pid" 2>/dev/null || true; fi
    while :; do
        status=0
        wait "$pid" || status=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    # The attempt's outcome is augprep's now: a stop that reaches this shell's commands (Slurm
    # and systemd signal every process of a job) must not cut short its record, which would stay
    # "running". The sweep itself still learns of the stop.
    trap '' INT TERM HUP QUIT
    local written
    written=$(cat "$result.status" 2>/dev/null || true)
    [[ ! $written =~ ^[0-9]+$ ]] || status=$written
    report=$(grep -a -m 1 -E '^augprep: [a-z]+ \([0-9]+\)' "$dir/augprep.log" | tr -d '\r' || true)
    recovery=$(tail -n 1 "$dir/augprep.log" | tr -d '\r' | grep -a -x -E "$SWEEP_RECOVERY" || true)
    if [ "$status" -eq 0 ]; then
        outcome='done'
        printf 'done     %s\n' "$name"
    elif [ "$status" -gt 128 ] && [ "$status" -lt 160 ] && signal=$(kill -l "$((status - 128))" 2>/dev/null); then
        outcome="stopped by SIG$signal"
        printf 'STOPPED  %s (SIG%s)\n' "$name" "$signal"
    else
        outcome="failed, exit status $status"
        printf 'FAILED   %s (exit status %s)\n' "$name" "$status"
    fi
    [ -z "$report" ] || outcome+=" | $report"
    [ -z "$recovery" ] || outcome+=" | $recovery"
    { head -n -1 "$record"; printf '%s years %s %s\n' "$started" "$shown_range" "$outcome"; } >"$record.new" &&
        mv "$record.new" "$record"
    echo "$outcome" >"$result"
    return 0
}
export -f run_one one_answer_a_line_range whole_number answer_name answer_options
export SWEEP_RESULTS=$results SWEEP_ANSWERS=$answers SWEEP_AUGPREP=$augprep SWEEP_RECORD=$RECORD \
    SWEEP_RECOVERY=$RECOVERY

declare -A plan=()
work=()
for index in "${!directories[@]}"; do
    dir=${directories[$index]}
    name=${first_spelling[$dir]}
    case $answers in /*) answers_file=$answers ;; *) answers_file=$dir/$answers ;; esac
    plan[$index]=$(plan_for "$dir" "$name" "$answers_file")
    case ${plan[$index]} in
    "skipped "*) printf 'skipped  %s: %s\n' "$name" "${plan[$index]#skipped }" ;;
    "refused "*) printf 'REFUSED  %s: %s\n' "$name" "${plan[$index]#refused }" ;;
    *)
        read -r kind first last guard note <<<"${plan[$index]}"
        range=-
        [ "$first" = - ] || range="$first $last"
        [ "$kind" != resume ] || printf 'resuming %s: %s\n' "$name" "$note"
        work+=("$index" "$dir" "$name" "$range" "$guard")
        ;;
    esac
done

# A signal stops the runs rather than the sweep: each augprep cleans up by itself, and the sweep
# waits for them all so that it can record and tell what became of every directory.
stopped_by=
# shellcheck disable=SC2317 # called by the traps below
stop_runs() {
    stopped_by=$1
    [ -e "$results/stopping" ] || echo "$1" >"$results/stopping"
    [ -z "${runner_pid:-}" ] || kill -TERM "$runner_pid" 2>/dev/null || true
    local pid_file
    for pid_file in "$results"/*.pid; do
        [ -e "$pid_file" ] || continue
        kill -"$1" -- -"$(cat "$pid_file")" 2>/dev/null || true
    done
}
for signal in INT TERM HUP QUIT; do
    # shellcheck disable=SC2064 # the signal's name is meant to be fixed now
    trap "stop_runs $signal" "$signal"
done

runner_pid=
if [ ${#work[@]} -gt 0 ] && [ -z "$stopped_by" ]; then
    # Job control, so that xargs and the runs do not start with SIGINT and SIGQUIT ignored.
    set -m
    printf '%s\0' "${work[@]}" | xargs -0 -n 5 -P "$jobs" bash -c 'run_one "$@"' _ &
    runner_pid=$!
    set +m
    while :; do
        wait "$runner_pid" 2>/dev/null && break
        kill -0 "$runner_pid" 2>/dev/null || break
    done
fi
# xargs may be gone before the runs it started: wait for every started run's outcome.
for pid_file in "$results"/*.pid; do
    [ -e "$pid_file" ] || continue
    while [ ! -e "${pid_file%.pid}" ]; do sleep 0.1; done
done
# Every run has ended: a stop that came now would only kill the commands that read the outcomes
# (a directory would be summed up as not started). The summary is written whole, and the sweep
# ends by a stop that came while its runs ran.
trap '' INT TERM HUP QUIT

declare -A count=([done]=0 [failed]=0 [stopped]=0 [refused]=0 [skipped]=0 [not started]=0)
details=()
for index in "${!directories[@]}"; do
    dir=${directories[$index]}
    name=${first_spelling[$dir]}
    case ${plan[$index]} in
    "skipped "*) count[skipped]=$((count[skipped] + 1)); continue ;;
    "refused "*)
        count[refused]=$((count[refused] + 1))
        details+=("  refused      $name: ${plan[$index]#refused }")
        continue
        ;;
    esac
    outcome=$(cat "$results/$index" 2>/dev/null || echo "not started")
    case $outcome in
    done) count[done]=$((count[done] + 1)); continue ;;
    "not started") state="not started" ;;
    nolog) state=failed outcome="cannot write its augprep.log or $RECORD" ;;
    "stopped "*) state=stopped ;;
    *) state=failed ;;
    esac
    count[$state]=$((count[$state] + 1))
    if [ "$state" = "not started" ]; then
        details+=("  not started  $name")
        continue
    fi
    outcome=${outcome%% | *}
    details+=("  $(printf '%-12s' "$state") $name: ${outcome#failed, }")
    while IFS= read -r report; do
        details+=("    $report")
    done < <(grep -a '^augprep: ' "$dir/augprep.log" 2>/dev/null | tr -d '\r' || true)
    journal=0
    if holds_journal "$dir"; then journal=1; fi
    details+=("    $(advice_for "$(last_attempt "$dir")" "sweep.sh --resume $name" "sweep.sh --restored $name" "sweep.sh $name" "$journal")")
done

if [ ${#details[@]} -gt 0 ]; then
    printf 'sweep: not done:\n'
    printf '%s\n' "${details[@]}"
fi
printf 'sweep: %d done, %d failed, %d stopped, %d refused, %d skipped, %d not started\n' \
    "${count[done]}" "${count[failed]}" "${count[stopped]}" "${count[refused]}" "${count[skipped]}" \
    "${count[not started]}"
if [ -n "$stopped_by" ]; then
    rm -rf "$results"
    trap - EXIT "$stopped_by"
    kill -"$stopped_by" $$
fi
if [ $((count[failed] + count[stopped] + count[refused] + count["not started"])) -gt 0 ]; then
    exit 1
fi
exit 0
