#!/usr/bin/env bash
# Checks what a user gets from an install: the manual page names every option the built tool's
# --help gives (scripts/check-links.sh); it renders without a single warning and
# names the version that the binary reports; the tool builds in a clean build directory with
# the tests and benchmarks off (and GoogleTest and Google Benchmark hidden), which is what a
# cluster login node has; `cmake --install` of that build into a temporary prefix gives the
# binary, the gzipped manual page, the copyright file and the example sweep scripts; the
# installed binary runs the example scenario to its end; and CPack makes a Debian package whose
# name, fields and contents are those a Debian user expects, and that lintian finds no error in.
# Run from the repository root.
set -euo pipefail

page=man/augprep.1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/augprep-check-docs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build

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

echo "the tool alone builds in a clean build directory with tests and benchmarks off"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DAUGPREP_TESTS=OFF -DAUGPREP_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "configuring with tests off failed"; }
cmake --build "$build" -j"${JOBS:-2}" >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log" >&2; fail "building with tests off failed"; }
[ -x "$build/augprep" ] || fail "the build made no augprep"
[ -x "$build/make_demo" ] || fail "the build made no make_demo"

echo "every option of the built augprep's --help is in the manual page"
scripts/check-links.sh "$build/augprep" >/dev/null || fail "scripts/check-links.sh $build/augprep found faults (above)"

echo "manual page renders without warnings"
no_warnings man --warnings -l "$page"
no_warnings groff -ww -man -z "$page"
for width in 60 80 132; do
    no_warnings env MANWIDTH=$width man --warnings -l "$page"
done
version=$("$build/augprep" --version | head -n 1)
"$build/augprep" --version | grep -q "MIT License" || fail "augprep --version does not name the licence"
grep -q "^\.TH AUGPREP 1 .*\"${version}\"" "$page" || fail "$page does not name the version '$version'"

echo "install into a temporary prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$tmp/prefix/bin/augprep
[ -x "$installed" ] || fail "the install has no executable bin/augprep"
installed_page=$tmp/prefix/share/man/man1/augprep.1.gz
[ -f "$installed_page" ] || fail "the install has no share/man/man1/augprep.1.gz"
gzip -dc "$installed_page" | cmp -s "$page" - || fail "the installed manual page differs from $page"
doc=$tmp/prefix/share/doc/augprep
for wanted in copyright examples/sweep.sh examples/sweep.slurm; do
    [ -f "$doc/$wanted" ] || fail "the install has no share/doc/augprep/$wanted"
done
grep -q "^Copyright: 2026 The augprep developers$" "$doc/copyright" || fail "the copyright file names no holder"
grep -q "^License: Expat$" "$doc/copyright" || fail "the copyright file names no licence"
[ -x "$doc/examples/sweep.sh" ] || fail "the installed sweep.sh is not executable"
[ "$("$installed" --version | head -n 1)" = "$version" ] || fail "the installed augprep reports another version"
MANPATH=$tmp/prefix/share/man man -w augprep >/dev/null || fail "man does not find the installed page"
[[ $("$installed" --help | tail -n 1) == "The full manual: man augprep" ]] ||
    fail "the installed augprep's --help does not name 'man augprep'"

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
# By hand a missing tool skips its check with a line that says so; CI has everything installed
# (scripts/install-deps.sh), so there a missing tool is a failure.
skipped() {
    [ "${CI:-}" != true ] || fail "$1 is missing, and CI skips no check: scripts/install-deps.sh installs it"
    echo "check-docs: $1 is missing: $2 is skipped"
}
if ! command -v dpkg-deb >/dev/null; then
    skipped dpkg-deb "the package check"
elif ! command -v dpkg-shlibdeps >/dev/null; then
    skipped "dpkg-shlibdeps (dpkg-dev)" "the package check"
else
    (cd "$build" && cpack -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) || {
        cat "$tmp/cpack.log" >&2
        fail "cpack -G DEB failed"
    }
    shopt -s nullglob
    packages=("$tmp"/package/*.deb)
    [ ${#packages[@]} -eq 1 ] || fail "cpack made ${#packages[@]} .deb files, not one"
    package=${packages[0]}
    expected_name=augprep_${version#augprep }_$(dpkg --print-architecture).deb
    [ "${package##*/}" = "$expected_name" ] || fail "the package is named ${package##*/}, not $expected_name"
    contents=$(dpkg-deb -c "$package")
    for wanted in usr/bin/augprep usr/share/man/man1/augprep.1.gz usr/share/doc/augprep/copyright \
        usr/share/doc/augprep/examples/sweep.sh usr/share/doc/augprep/examples/sweep.slurm; do
        grep -q " \./${wanted}\$" <<<"$contents" || fail "the package lacks /$wanted"
    done
    field() { dpkg-deb -f "$package" "$1"; }
    [ "$(field Section)" = science ] || fail "the package's section is '$(field Section)', not science"
    [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "the Maintainer field '$(field Maintainer)' is not 'Name <address>'"
    [[ $(field Maintainer) != *@localhost* ]] || fail "the Maintainer field names localhost"
    [[ $(field Depends) == *libc6* ]] || fail "the package depends on no libc6: '$(field Depends)'"
    # Cairo is opened by --map, not linked: dpkg-shlibdeps cannot see it, so the package names it.
    if grep -q "^-- Scenario maps: Cairo" "$tmp/configure.log"; then
        [[ $(field Recommends) =~ (^|, )libcairo2($| |,) ]] ||
            fail "the package does not recommend libcairo2, which --map loads: '$(field Recommends)'"
        [[ $(field Depends) != *libcairo* ]] || fail "the package depends on Cairo: '$(field Depends)'"
    fi
    # The packaged tool points to its installed manual, not to the source tree it was built from.
    dpkg-deb -x "$package" "$tmp/unpacked"
    [[ $("$tmp/unpacked/usr/bin/augprep" --help | tail -n 1) == "The full manual: man augprep" ]] ||
        fail "the packaged augprep's --help does not name 'man augprep'"
    # A severe report's traceback names the routines that were running, also in the package's
    # stripped binary: an empty years table is report 24, read before any grid file.
    mkdir "$tmp/traceback"
    : >"$tmp/traceback/years.txt"
    traceback=$(cd "$tmp/traceback" && { "$tmp/unpacked/usr/bin/augprep" --years years.txt --retired years.txt \
        --sources years.txt --range 2006 2006 2>&1 >/dev/null || true; })
    for routine in augprep::error_stop augprep::read_augmentation_years augprep::run_program main; do
        grep -q "^augprep  *[0-9a-f]\{16\}  ${routine}[ []" <<<"$traceback" ||
            fail "the packaged augprep's traceback does not name $routine:"$'\n'"$traceback"
    done
    description=$(field Description)
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "the package has no long description"
    echo "  made ${package##*/}"
    if command -v lintian >/dev/null; then
        echo "lintian"
        tags=$(lintian "$package" 2>/dev/null || true)
        [ -z "$tags" ] || printf '  %s\n' "${tags//$'\n'/$'\n'  }"
        ! grep -q '^E: ' <<<"$tags" || fail "lintian reports errors on the package ('lintian --info' explains them)"
    else
        skipped lintian "its check of the package"
    fi
fi
echo "check-docs: all good"
