#!/usr/bin/env bash
#SBATCH --job-name=augprep-sweep
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=01:00:00
#SBATCH --output=augprep-sweep-%A_%a.out
#
# augprep over many scenario directories as a Slurm job array: one directory per task, task i
# taking line i of LIST (relative directories are taken from where sbatch was called).
#
#   sbatch --array=1-$(wc -l < LIST) sweep.slurm [--again] [--answers NAME] [--augprep PATH] LIST
#
# The rules are those of sweep.sh: a directory listed twice is refused (by every task that names
# it), a directory holding a run marker is skipped unless --again answers the guard with 1, and
# augprep's dialogue and reports go to augprep.log in the directory. The task ends with augprep's
# exit status, so the scheduler's accounting shows which directories failed. Slurm copies this
# script before running it, so give --augprep PATH unless augprep is on PATH.
set -euo pipefail

answers=answers.txt
again=0
augprep=
while [ $# -gt 1 ]; do
    case $1 in
    --again) again=1; shift ;;
    --answers) answers=$2; shift 2 ;;
    --augprep) augprep=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 1 ]; then
    echo "usage: sbatch --array=1-N sweep.slurm [--again] [--answers NAME] [--augprep PATH] LIST" >&2
    exit 2
fi
list=$1
task=${SLURM_ARRAY_TASK_ID:-}
if ! [[ $task =~ ^[1-9][0-9]*$ ]]; then
    echo "sweep.slurm: SLURM_ARRAY_TASK_ID is not set: submit with sbatch --array=1-N" >&2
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

guard_answer=
marker=$(find "$canonical" -mindepth 1 -maxdepth 1 -iname 'already.ran' -print -quit)
if [ -n "$marker" ]; then
    if [ "$again" -ne 1 ]; then
        echo "skipped  $dir: it holds the run marker ${marker##*/}, its grid files were augmented once (--again runs it a second time)"
        exit 0
    fi
    guard_answer=1
fi

status=0
(
    cd "$canonical"
    set +o pipefail # the status is augprep's, whatever cat met when augprep stopped reading
    { [ -z "$guard_answer" ] || printf '%s\n' "$guard_answer"; cat "$answers_file"; } | "$augprep"
) >"$canonical/augprep.log" 2>&1 || status=$?

if [ "$status" -eq 0 ]; then
    echo "done     $dir"
else
    echo "FAILED   $dir (exit status $status)"
    grep -a '^augprep: ' "$canonical/augprep.log" || true
fi
exit "$status"
