#!/usr/bin/env bash
# Builds augprep, writes the example scenario afresh into build/demo and runs the tool on it,
# showing the first cells of 2006.mi and 2006.agw before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tool
# A build directory that exists keeps its options; a new one builds the tool alone, which needs
# nothing beyond the compiler and CMake.
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build >/dev/null
else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DAUGPREP_TESTS=OFF -DAUGPREP_BENCH=OFF >/dev/null
fi
cmake --build build -j2 --target augprep make_demo >/dev/null
rm -rf build/demo
build/make_demo build/demo
cd build/demo
cp 2006.mi before.mi
cp 2006.agw before.agw
echo "== the dialogue (answers from answers.txt) =="
../augprep < answers.txt
echo "== exit status $? =="
echo "== 2006.mi, cells (1,1)..(1,6): before | after (cells 4-6 are augmentation sources, factor 0.5) =="
paste -d'|' <(sed -n '1,6p' before.mi | tr -d '\r') <(sed -n '1,6p' 2006.mi | tr -d '\r')
echo "== 2006.agw, cells (1,1)..(1,6): before | after (cells 1-3 are retired) =="
paste -d'|' <(sed -n '1,6p' before.agw | tr -d '\r') <(sed -n '1,6p' 2006.agw | tr -d '\r')
echo "== run marker =="
cat -A Already.Ran
rm before.mi before.agw
