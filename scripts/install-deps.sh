#!/usr/bin/env bash
# Installs with apt-get what a fresh Debian machine lacks, and only that; does nothing when
# everything is there. As a user who is not root it installs nothing: it says that all is there,
# or prints the one apt-get line to run and fails.
#
#   install-deps.sh           what building, testing, fuzzing and checking the manual and scripts need
#   install-deps.sh --tool    only what building the tool needs (a C++20 compiler and CMake)
set -euo pipefail

scope=all
case ${1:-} in
"") ;;
--tool) scope=tool ;;
-h | --help)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
*)
    echo "install-deps: unknown option $1 (--tool, or nothing)" >&2
    exit 2
    ;;
esac

missing=()
need() { # need PACKAGE TEST-COMMAND...
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$package")
}
need cmake command -v cmake
need g++ command -v g++
need make command -v make
need libxxhash-dev test -f /usr/include/xxhash.h
if [ "$scope" = all ]; then
    need libgtest-dev test -f /usr/include/gtest/gtest.h
    need libgmock-dev test -f /usr/include/gmock/gmock.h
    need libcairo2-dev test -f /usr/include/cairo/cairo-svg.h
    need fonts-dejavu-core test -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
    need libexpat1-dev test -f /usr/include/expat.h
    need nlohmann-json3-dev test -f /usr/include/nlohmann/json.hpp
    need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
    need clang-14 command -v clang++-14
    need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
    need groff-base command -v groff
    need man-db command -v man
    need python3 command -v python3
    need clang-format command -v clang-format
    need shellcheck command -v shellcheck
    need dpkg-dev command -v dpkg-shlibdeps
    need lintian command -v lintian
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: everything needed is installed"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing: ${missing[*]}" >&2
    echo "install-deps: as root (or with sudo), run:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
