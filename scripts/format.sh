#!/usr/bin/env bash
# Formats every C++ source of the project with the repository's .clang-format, or with --check
# lists the files that differ from it and fails.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=$(command -v clang-format || command -v clang-format-14 || true)
[ -n "$formatter" ] || { echo "format: clang-format is missing" >&2; exit 1; }
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = "--check" ]; then
    bad=()
    for file in "${files[@]}"; do
        "$formatter" --style=file "$file" | cmp -s - "$file" || bad+=("$file")
    done
    if [ ${#bad[@]} -gt 0 ]; then
        printf 'format: not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
        exit 1
    fi
    echo "format: ${#files[@]} files formatted"
else
    "$formatter" --style=file -i "${files[@]}"
fi
