#!/usr/bin/env bash
# Builds the whole project with ThreadSanitizer and runs every test against it, the whole-run
# and signal tests on the sanitized binary too: the stop runs on its own thread beside the main
# flow, and any race between them must show here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUGPREP_TSAN=ON -DAUGPREP_WERROR=ON \
    -DAUGPREP_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
# Cases that read a gigabyte, and most crash points, are left to the other builds; the journal
# and power-cut tests try a fixed sample of their cases and states (a third, or 50 states).
export AUGPREP_SANITIZED=1
# A report ends the process with status 66, which every test of the real binary notices.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1}
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 1500
