#!/usr/bin/env bash
# Checks that the documents still hold together after text moves between them, without a build:
#  1. every heading the README had before the user guide moved out (docs/moved-headings.txt) is
#     still a heading in README.md, CONTRIBUTING.md or docs/*.md, so no section was lost;
#  2. every relative link in those files names a file that exists, and a heading in it when it
#     has an anchor (#slug as GitHub makes it); http(s) links are not fetched;
#  3. every option of the usage text appears in the manual page;
#  4. every exit status of enum class ExitStatus appears in the manual page's EXIT STATUS
#     section and in the README's exit status table.
# It prints one line for each fault and fails when there is any.
#
# usage: scripts/check-links.sh [AUGPREP]
# With the path of a built augprep, the options are taken from its --help; without one, from the
# usage text in the source. Run from anywhere; the paths below are from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

exit_status_header=src/stop/exit_status.h
usage_source=src/run/command_line.cpp
manual=man/augprep.1
moved_headings=docs/moved-headings.txt
readme=README.md

faults=0
fault() {
    printf 'check-links: %s\n' "$*" >&2
    faults=$((faults + 1))
}

documents() {
    local file
    for file in README.md CONTRIBUTING.md docs/*.md; do
        [ -f "$file" ] && printf '%s\n' "$file"
    done
}

# The headings of a Markdown file, one text a line, outside fenced code blocks.
headings() {
    awk '/^(```|~~~)/ { fenced = !fenced; next }
         !fenced && /^#+[ \t]/ && match($0, /^#+/) && RLENGTH <= 6 {
             sub(/^#+[ \t]+/, ""); sub(/[ \t]+#+[ \t]*$/, ""); sub(/[ \t]+$/, ""); print
         }' "$1"
}

# The anchors GitHub gives the headings of a Markdown file: lower case, punctuation other than
# '-' and '_' dropped, each blank a '-', and a repeated anchor numbered -1, -2, ...
anchors() {
    headings "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^[:alnum:] _-]//g; s/ /-/g' |
        awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# Each relative link of a Markdown file as "LINE<TAB>TARGET", outside fenced code blocks and
# code spans; images count, since a missing picture is as broken as a missing page.
links() {
    awk '/^(```|~~~)/ { fenced = !fenced; next }
         fenced { next }
         {
             line = $0
             gsub(/`[^`]*`/, "", line)
             while (match(line, /\]\([^)[:space:]]+\)/)) {
                 target = substr(line, RSTART + 2, RLENGTH - 3)
                 line = substr(line, RSTART + RLENGTH)
                 if (target !~ /^(https?|mailto):/) print NR "\t" target
             }
         }' "$1"
}

check_moved_headings() {
    local all wanted
    [ -f "$moved_headings" ] || {
        fault "$moved_headings: not found: the README's old headings cannot be checked"
        return
    }
    all=$(documents | while read -r file; do headings "$file"; done)
    while IFS= read -r wanted; do
        [[ -z $wanted || $wanted == '#'* ]] && continue
        grep -qxF -- "$wanted" <<<"$all" ||
            fault "$moved_headings: heading '$wanted' is in no README.md, CONTRIBUTING.md or docs/*.md"
    done <"$moved_headings"
}

check_links() {
    local file number target path anchor resolved
    while read -r file; do
        while IFS=$'\t' read -r number target; do
            path=${target%%#*}
            anchor=
            [[ $target == *'#'* ]] && anchor=${target#*#}
            if [ -z "$path" ]; then
                resolved=$file
            elif [[ $path == /* ]]; then
                resolved=${path#/}
            else
                resolved=$(realpath -m --relative-to=. "$(dirname "$file")/$path")
            fi
            if [ ! -e "$resolved" ]; then
                fault "$file:$number: dead link '$target': no file $resolved"
            elif [ -n "$anchor" ]; then
                if [[ $resolved != *.md ]]; then
                    fault "$file:$number: link '$target' has an anchor, but $resolved is no Markdown file"
                elif ! anchors "$resolved" | grep -qxF -- "$anchor"; then
                    fault "$file:$number: dead link '$target': no heading in $resolved has the anchor #$anchor"
                fi
            fi
        done < <(links "$file")
    done < <(documents)
}

# The usage text as --help prints it, or the USAGE literal of the source when no binary is given.
usage_text() {
    if [ $# -gt 0 ]; then
        # The last line names the manual with its own options (man -l); it is no option of ours.
        "$1" --help | grep -v '^The full manual:'
    else
        sed -n '/^constexpr std::string_view USAGE =/,/;$/p' "$usage_source"
    fi
}

# Long options (--range) and one-letter options (-h) of a text, one a line.
options_in() {
    grep -oE -- '(^|[^[:alnum:]_-])--?[[:alpha:]][[:alnum:]-]*' | sed 's/^[^-]*//' |
        grep -E -- '^(--[[:alpha:]][[:alnum:]-]+|-[[:alpha:]])$' | sort -u
}

# The manual's text with groff's escapes of a minus and of fonts undone.
manual_text() {
    sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f(..//g' "$manual"
}

check_options() {
    local source options option text
    if [ $# -gt 0 ]; then source="$1 --help"; else source=$usage_source; fi
    options=$(usage_text "$@" | options_in)
    if [ -z "$options" ]; then
        fault "$source: no option found in the usage text: the manual's options cannot be checked"
        return
    fi
    text=$(manual_text)
    while read -r option; do
        grep -qE -- "(^|[^[:alnum:]_-])${option}([^[:alnum:]_-]|\$)" <<<"$text" ||
            fault "$manual: option $option of the usage text ($source) is not in the manual page"
    done <<<"$options"
}

# The numbers of enum class ExitStatus, one a line.
exit_statuses() {
    sed -n '/enum class ExitStatus/,/};/p' "$exit_status_header" |
        sed -nE 's/^[[:space:]]*[[:alpha:]_][[:alnum:]_]*[[:space:]]*=[[:space:]]*([0-9]+)[[:space:]]*,.*/\1/p' |
        sort -un
}

# The statuses the manual's EXIT STATUS section names: the tag after each .TP that is a number,
# and a line that is only a list of numbers ("9, 22, 24 or 161.").
manual_statuses() {
    manual_text | sed -n '/^\.SH "*EXIT STATUS/,/^\.SH/p' | awk '
        tag { tag = 0; sub(/^\.[BI]R? /, ""); gsub(/"/, "") }
        /^\.TP/ { tag = 1; next }
        /^[0-9]+((, | or |, or )[0-9]+)*\.?$/ { gsub(/[^0-9]+/, "\n"); printf "%s\n", $0 }' |
        grep -E '^[0-9]+$' | sort -un
}

# The statuses of the first column of the table under the README's "Exit status" heading; one
# row may group several ("9, 22, 24, ...").
readme_statuses() {
    awk '/^#+[ \t]+Exit status[ \t]*$/ { section = 1; next }
         section && /^#/ { section = 0 }
         section && /^\|/ { split($0, cell, "|"); print cell[2] }' "$readme" |
        grep -oE '[0-9]+' | sort -un
}

check_exit_statuses() {
    local statuses in_manual in_readme status
    if [ ! -f "$exit_status_header" ]; then
        fault "$exit_status_header: not found: the exit statuses cannot be checked (exit_status_header at the top of scripts/check-links.sh names it)"
        return
    fi
    statuses=$(exit_statuses)
    if [ -z "$statuses" ]; then
        fault "$exit_status_header: no 'name = N,' member in enum class ExitStatus: the exit statuses cannot be checked"
        return
    fi
    in_manual=$(manual_statuses)
    in_readme=$(readme_statuses)
    while read -r status; do
        grep -qx -- "$status" <<<"$in_manual" ||
            fault "$manual: exit status $status ($exit_status_header) is not in the EXIT STATUS section"
        grep -qx -- "$status" <<<"$in_readme" ||
            fault "$readme: exit status $status ($exit_status_header) is not in the exit status table"
    done <<<"$statuses"
}

if [ $# -gt 0 ] && [ ! -x "$1" ]; then
    printf 'check-links: %s is no executable augprep\nusage: scripts/check-links.sh [AUGPREP]\n' "$1" >&2
    exit 2
fi
check_moved_headings
check_links
check_options "$@"
check_exit_statuses
if [ "$faults" -gt 0 ]; then
    printf 'check-links: %d fault(s), each on a line above\n' "$faults" >&2
    exit 1
fi
echo "check-links: headings, links, options and exit statuses all good"
