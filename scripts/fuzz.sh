#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang-14's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer against libstdc++, and runs each for SECONDS (default 60), starting
# from the seed corpus in fuzz/corpus/<target>. Any finding fails the script and leaves its input
# in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/obj" "$out/findings"
cxx=clang++-14
flags=(-std=c++20 -O1 -g -ffp-contract=off -fno-omit-frame-pointer -Isrc -Itests
       "-fsanitize=address,undefined" -fno-sanitize-recover=all -DAUGPREP_VERSION=\"fuzz\")

# The program's text units, and the test support that the targets use as their reference.
sources=(src/numbers/*.cpp src/os/*.cpp src/commit/*.cpp src/stop/*.cpp src/textio/*.cpp)
for support in tests/support/exact_decimal.cpp tests/support/faulty_platform.cpp; do
    [ -f "$support" ] && sources+=("$support")
done
objects=()
for source in "${sources[@]}"; do
    object="$out/obj/$(echo "$source" | tr '/' '_').o"
    if [ ! -f "$object" ] || [ "$source" -nt "$object" ]; then
        "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object"
    fi
    objects+=("$object")
done

status=0
for target_source in fuzz/*_fuzz.cpp; do
    target=$(basename "$target_source" .cpp)
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$target_source" "${objects[@]}" -lxxhash -lpthread -ldl -o "$out/$target"
    corpus="$out/corpus/$target"
    mkdir -p "$corpus" "$out/findings/$target"
    seeds=fuzz/corpus/${target%_fuzz}
    [ -d "$seeds" ] || seeds=
    echo "--- $target for ${seconds}s"
    if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/findings/$target/" "$corpus" ${seeds:+"$seeds"} 2>"$out/$target.log"; then
        status=1
        tail -n 40 "$out/$target.log"
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added)|cov: ' "$out/$target.log" | tail -n 3 || true
done
exit $status
