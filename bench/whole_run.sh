#!/usr/bin/env bash
# Whole-run benchmark: builds augprep (Release) and the floor program, generates ten (and forty)
# years of realistic data, and times augprep against `floor durable` and `floor buffered` side by
# side (wall and CPU time, peak memory), on the file system that holds the build directory.
#   bench/whole_run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target augprep >/dev/null
g++ -O2 -std=c++20 bench/floor.cpp -o build/floor
python3 bench/whole_run.py build/augprep build/floor build/bench-data --runs "${1:-5}"
