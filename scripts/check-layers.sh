#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The layers, lowest first:
# numbers, textio, grid, then tables and yearly (side by side), then run.
set -euo pipefail
cd "$(dirname "$0")/.."
rank() {
    case $1 in
        numbers) echo 0 ;; textio) echo 1 ;; grid) echo 2 ;; tables | yearly) echo 3 ;; run) echo 4 ;;
        *) echo -1 ;;
    esac
}
status=0
for file in src/*/*.h src/*/*.cpp; do
    folder=$(basename "$(dirname "$file")")
    own=$(rank "$folder")
    while read -r included; do
        other=${included%%/*}
        [ "$other" = "$folder" ] && continue
        theirs=$(rank "$other")
        if [ "$theirs" -lt 0 ] || [ "$theirs" -ge "$own" ]; then
            echo "layers: $file includes $included, which is not below $folder" >&2
            status=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
