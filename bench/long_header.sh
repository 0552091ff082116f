#!/usr/bin/env bash
# Peak memory and time of passing over long records: a years table whose header is a sparse hole
# of 1 GiB without a line feed (the run completes), and /dev/zero named as a table and as a grid
# file (report 22). A passed-over record must cost no memory: the header's peak RSS stays under
# 32 MB. Prints one line per case; exits 1 when the header's peak exceeds the bound.
#   bench/long_header.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target augprep >/dev/null
augprep="$PWD/build/augprep"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 -c "
with open('years.txt', 'wb') as table:
    table.truncate(1 << 30)
    table.seek(1 << 30)
    table.write(b'\n2006 0.5\n')"
printf 'row col code\n' > retired.txt
printf 'row col code rate\n' > sources.txt

measure() {  # name, expected status, answers
    local status=0
    /usr/bin/time -f '%e %M' -o time.txt "$augprep" <<<"$3" >/dev/null 2>stderr.txt || status=$?
    read -r seconds peak_kb < <(tail -n 1 time.txt)
    printf '%-34s status %3d (want %3d)  %6.2f s  peak RSS %7d KB\n' "$1" "$status" "$2" "$seconds" "$peak_kb"
    last_peak_kb=$peak_kb
}

measure "1 GiB header in a sparse table" 0 $'years.txt\nretired.txt\nsources.txt\n5 4'
header_peak_kb=$last_peak_kb
rm -f Already.Ran
measure "/dev/zero as a table" 22 "'/dev/zero'"
ln -s /dev/zero 2006.mi
measure "/dev/zero as a grid file" 22 $'years.txt\nretired.txt\nsources.txt\n2006 2006'
if ((header_peak_kb > 32 * 1024)); then
    echo "the 1 GiB header cost ${header_peak_kb} KB: more than 32 MB" >&2
    exit 1
fi
