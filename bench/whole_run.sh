#!/usr/bin/env bash
# Whole-run benchmark: builds augprep (Release) and the floor program, generates YEARS (default
# ten) and forty years of realistic data, and times augprep against `floor durable` and `floor
# buffered` side by side over YEARS years (wall and CPU time, peak memory), on the file system
# that holds the build directory.
#   bench/whole_run.sh [--years N] [--runs N | RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: bench/whole_run.sh [--years N] [--runs N | RUNS]" >&2
    exit 2
}
# A count is a positive whole number; the name says which one is wrong.
check_count() {
    [[ $2 =~ ^[1-9][0-9]*$ ]] && return
    echo "whole_run: $1 needs a positive whole number, not '$2'" >&2
    usage
}

runs=5
years=10
while [ $# -gt 0 ]; do
    case $1 in
        --years | --runs)
            [ $# -ge 2 ] || usage
            if [ "$1" = --years ]; then years=$2; else runs=$2; fi
            shift 2
            ;;
        --years=*) years=${1#--years=}; shift ;;
        --runs=*) runs=${1#--runs=}; shift ;;
        -*) usage ;;
        *) runs=$1; shift ;;
    esac
done
check_count --years "$years"
check_count --runs "$runs"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target augprep >/dev/null
g++ -O2 -std=c++20 bench/floor.cpp -o build/floor
python3 bench/whole_run.py build/augprep build/floor build/bench-data --runs "$runs" --years "$years"
