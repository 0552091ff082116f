#!/usr/bin/env bash
# The one entry to every check: installs what a fresh Debian machine lacks, then builds and runs
# the whole test suite (the large sweeps included), examples/sweep.slurm on a one-node Slurm
# cluster of its own, the documents' headings and links, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a short while, the manual page check, the
# install into a temporary prefix, and the example scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

scripts/install-deps.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "source format and layers"
scripts/format.sh --check
scripts/check-layers.sh
scripts/check-shell.sh

step "documents: moved headings, links, options and exit statuses in the manual"
scripts/check-links.sh

step "release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DAUGPREP_WERROR=ON -DAUGPREP_TESTS=ON -DAUGPREP_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

step "Slurm cluster: examples/sweep.slurm as job arrays"
scripts/slurm-test.sh build

if [ -x scripts/sanitize.sh ]; then
    step "sanitizer build and tests"
    scripts/sanitize.sh
fi
if [ -x scripts/tsan.sh ]; then
    step "ThreadSanitizer build and tests"
    scripts/tsan.sh
fi
if [ -x scripts/fuzz.sh ]; then
    step "fuzz runs"
    scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
if [ -x scripts/check-docs.sh ]; then
    step "manual page and install"
    scripts/check-docs.sh
fi

step "example scenario"
scripts/demo.sh
