#!/usr/bin/env bash
# Runs augprep in many scenario directories side by side, each with its own answers file, and
# tells which directories failed and how. Each run is independent: the parallelism comes from
# xargs -P (or GNU parallel when it is installed), not from a scheduler of our own.
#
#   sweep.sh [-j N] [--answers NAME] [--again] [--augprep PATH] [-f LIST] DIR...
#
# A directory listed twice (under any spelling) is refused before anything runs, since two runs
# in one directory would augment its grid files twice. A directory holding a run marker
# (Already.Ran, any letter case) is skipped unless --again asks for a second run, which then
# answers the run guard with 1. Each run's dialogue and reports go to augprep.log in its
# directory. Exit status: 0 when no run failed, 1 when one did, 2 when the request was refused.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: sweep.sh [-j N] [--answers NAME] [--again] [--augprep PATH] [-f LIST] DIR...

Runs augprep in every DIR (and every directory listed one a line in LIST), N at a time.
  -j N            runs at the same time (default: the number of processors)
  --answers NAME  the answers file; a relative NAME is taken in each directory
                  (default: answers.txt)
  --again         run also where a run marker is present, answering the guard with 1
                  (the .mi files are augmented a second time)
  --augprep PATH  the augprep to run (default: augprep on PATH, else ../build/augprep
                  beside this script)
  -f LIST         read further directories from LIST, one a line
Each run's output goes to augprep.log in its directory.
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
    directories+=("$canonical")
done
if [ "$refused" -ne 0 ]; then
    echo "sweep: nothing was run" >&2
    exit 2
fi

results=$(mktemp -d "${TMPDIR:-/tmp}/sweep.XXXXXX")
trap 'rm -rf "$results"' EXIT

# One directory's run, in a shell of its own. It always returns 0 so that xargs goes on with the
# other directories; the outcome is left in $SWEEP_RESULTS/INDEX for the summary.
# shellcheck disable=SC2317 # called through xargs or parallel
run_one() {
    local index=$1 dir=$2 name=$3 answers_file marker status guard_answer=
    local result=$SWEEP_RESULTS/$index
    case $SWEEP_ANSWERS in
    /*) answers_file=$SWEEP_ANSWERS ;;
    *) answers_file=$dir/$SWEEP_ANSWERS ;;
    esac
    marker=$(find "$dir" -mindepth 1 -maxdepth 1 -iname 'already.ran' -print -quit)
    if [ -n "$marker" ]; then
        if [ "$SWEEP_AGAIN" != 1 ]; then
            echo skipped >"$result"
            printf 'skipped  %s: it holds the run marker %s, its grid files were augmented once (--again runs it a second time)\n' \
                "$name" "${marker##*/}"
            return 0
        fi
        guard_answer=1
    fi
    if ! : >"$dir/augprep.log" 2>/dev/null; then
        echo nolog >"$result"
        printf 'FAILED   %s: cannot write %s\n' "$name" "$dir/augprep.log"
        return 0
    fi
    status=0
    (
        cd "$dir" || exit 126
        set +o pipefail # the status is augprep's, whatever cat met when augprep stopped reading
        { [ -z "$guard_answer" ] || printf '%s\n' "$guard_answer"; cat "$answers_file"; } | "$SWEEP_AUGPREP"
    ) >"$dir/augprep.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo 'done' >"$result"
        printf 'done     %s\n' "$name"
    else
        echo "failed $status" >"$result"
        printf 'FAILED   %s (exit status %s)\n' "$name" "$status"
    fi
    return 0
}
export -f run_one
export SWEEP_RESULTS=$results SWEEP_ANSWERS=$answers SWEEP_AGAIN=$again SWEEP_AUGPREP=$augprep

work_list() { # index, canonical path and the name as given, NUL-separated, for each directory
    local index
    for index in "${!directories[@]}"; do
        printf '%s\0%s\0%s\0' "$index" "${directories[$index]}" "${first_spelling[${directories[$index]}]}"
    done
}

runner_status=0
if parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
    work_list | parallel --will-cite -0 -q -N 3 -j "$jobs" bash -c 'run_one "$@"' _ || runner_status=$?
else
    work_list | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$@"' _ || runner_status=$?
fi

describe_status() { # 129..159 is the shell's "killed by signal 1..31"; 161 is augprep's report 161
    local signal
    if [ "$1" -gt 128 ] && [ "$1" -lt 160 ] && signal=$(kill -l "$(($1 - 128))" 2>/dev/null); then
        printf 'exit status %s, killed by SIG%s' "$1" "$signal"
    else
        printf 'exit status %s' "$1"
    fi
}

done_count=0 failed_count=0 skipped_count=0
failures=()
for index in "${!directories[@]}"; do
    dir=${directories[$index]}
    name=${first_spelling[$dir]}
    outcome=$(cat "$results/$index" 2>/dev/null || echo "unfinished")
    case $outcome in
    done) done_count=$((done_count + 1)) ;;
    skipped) skipped_count=$((skipped_count + 1)) ;;
    "failed "*)
        failed_count=$((failed_count + 1))
        failures+=("  $name: $(describe_status "${outcome#failed }")")
        while IFS= read -r report; do
            failures+=("    $report")
        done < <(grep -a '^augprep: ' "$dir/augprep.log" 2>/dev/null || true)
        ;;
    nolog)
        failed_count=$((failed_count + 1))
        failures+=("  $name: cannot write its augprep.log")
        ;;
    *)
        failed_count=$((failed_count + 1))
        failures+=("  $name: not run to its end (the sweep was interrupted)")
        ;;
    esac
done

if [ "$failed_count" -gt 0 ]; then
    printf 'sweep: failed:\n'
    printf '%s\n' "${failures[@]}"
fi
printf 'sweep: %d done, %d failed, %d skipped\n' "$done_count" "$failed_count" "$skipped_count"
if [ "$failed_count" -gt 0 ] || [ "$runner_status" -ne 0 ]; then
    exit 1
fi
exit 0
