#!/usr/bin/env bash
# Checks what a user gets from an install: the manual page renders without a single warning and
# names the version that the binary reports; `cmake --install` into a temporary prefix gives
# bin/augprep and share/man/man1/augprep.1; the installed binary runs the example scenario to its
# end; and CPack makes a Debian package holding both. Run from the repository root after the
# release build in ./build exists (scripts/test.sh does so).
set -euo pipefail

build=build
page=man/augprep.1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/augprep-check-docs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
    printf 'check-docs: %s\n' "$*" >&2
    exit 1
}

# Fails when the command writes anything to standard error, and shows what it wrote.
no_warnings() {
    local warnings
    warnings=$("$@" 2>&1 >/dev/null) || fail "'$*' failed: $warnings"
    [ -z "$warnings" ] || fail "'$*' warns:"$'\n'"$warnings"
}

[ -x "$build/augprep" ] || fail "no $build/augprep: build the release first"
[ -x "$build/make_demo" ] || fail "no $build/make_demo: build the release first"

echo "manual page renders without warnings"
no_warnings man --warnings -l "$page"
no_warnings groff -ww -man -z "$page"
for width in 60 80 132; do
    no_warnings env MANWIDTH=$width man --warnings -l "$page"
done
version=$("$build/augprep" --version)
grep -q "^\.TH AUGPREP 1 .*\"${version}\"" "$page" || fail "$page does not name the version '$version'"

echo "install into a temporary prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$tmp/prefix/bin/augprep
[ -x "$installed" ] || fail "the install has no executable bin/augprep"
[ -f "$tmp/prefix/share/man/man1/augprep.1" ] || fail "the install has no share/man/man1/augprep.1"
cmp -s "$page" "$tmp/prefix/share/man/man1/augprep.1" || fail "the installed manual page differs from $page"
[ "$("$installed" --version)" = "$version" ] || fail "the installed augprep reports another version"
MANPATH=$tmp/prefix/share/man man -w augprep >/dev/null || fail "man does not find the installed page"

echo "the installed augprep runs the example scenario"
"$build/make_demo" "$tmp/demo"
status=0
(cd "$tmp/demo" && "$installed" <answers.txt >"$tmp/dialogue.txt" 2>"$tmp/reports.txt") || status=$?
if [ "$status" -ne 0 ]; then
    cat "$tmp/reports.txt" >&2
    fail "the installed augprep ended the example with status $status"
fi
[ -f "$tmp/demo/Already.Ran" ] || fail "the example run left no run marker Already.Ran"

echo "Debian package"
if ! command -v dpkg-deb >/dev/null; then
    echo "check-docs: dpkg-deb is missing: the package check is skipped"
elif ! command -v dpkg-shlibdeps >/dev/null; then
    echo "check-docs: dpkg-shlibdeps (dpkg-dev) is missing: the package check is skipped"
else
    (cd "$build" && cpack -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) || {
        cat "$tmp/cpack.log" >&2
        fail "cpack -G DEB failed"
    }
    shopt -s nullglob
    packages=("$tmp"/package/*.deb)
    [ ${#packages[@]} -eq 1 ] || fail "cpack made ${#packages[@]} .deb files, not one"
    contents=$(dpkg-deb -c "${packages[0]}")
    for wanted in bin/augprep share/man/man1/augprep.1; do
        grep -q "/${wanted}\$" <<<"$contents" || fail "the package lacks $wanted"
    done
    echo "  made ${packages[0]##*/}"
fi
echo "check-docs: all good"
