#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer (any finding ends
# the process) and runs every test against it, the whole-run tests on the sanitized binary too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUGPREP_SANITIZE=ON -DAUGPREP_WERROR=ON \
    -DAUGPREP_BENCH=OFF
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
# Fontconfig's lifelong caches are not ours to free.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Cases that read a gigabyte skip themselves here (hostile_input_test); bench/ measures them. The
# crash, journal and power-cut tests try a fixed sample of their points and cases (a third, or 50
# power-cut states): each run of the sanitized binary costs seconds.
export AUGPREP_SANITIZED=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1500
