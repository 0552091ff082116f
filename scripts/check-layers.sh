#!/usr/bin/env bash
# Fails when a source file includes a header of a room that is not below its own. The rooms,
# lowest first: os (the system-call seam, the run directory, the process), commit (what makes a
# change durable and whole), stop (the reports, the words on standard error, how a run ends),
# textio (text records, connections, names), grid, then tables and yearly (side by side), then
# journal and map (side by side), then run. numbers stands apart: only textio and what is above
# it use it, and it, like os, includes nothing of the project. Where a lower room must reach a
# higher one, it owns an interface that the higher one implements.
set -euo pipefail
cd "$(dirname "$0")/.."
below() {
    case $1 in
        numbers | os) echo "" ;;
        commit) echo "os" ;;
        stop) echo "commit os" ;;
        textio) echo "stop commit os numbers" ;;
        grid) echo "textio stop commit os numbers" ;;
        tables | yearly) echo "grid textio stop commit os numbers" ;;
        journal | map) echo "tables yearly grid textio stop commit os numbers" ;;
        run) echo "journal map tables yearly grid textio stop commit os numbers" ;;
        *) echo "unknown" ;;
    esac
}
status=0
for file in src/*/*.h src/*/*.cpp; do
    folder=$(basename "$(dirname "$file")")
    allowed=" $(below "$folder") "
    if [ "$allowed" = " unknown " ]; then
        echo "layers: $file is in a folder that is no layer" >&2
        status=1
        continue
    fi
    while read -r included; do
        other=${included%%/*}
        [ "$other" = "$folder" ] && continue
        case $allowed in
            *" $other "*) ;;
            *)
                echo "layers: $file includes $included, which is not below $folder" >&2
                status=1
                ;;
        esac
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
