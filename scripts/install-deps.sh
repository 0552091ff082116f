#!/usr/bin/env bash
# Installs with apt-get what a fresh Debian machine lacks for building, testing, fuzzing and
# checking the manual; does nothing when everything is there.
set -euo pipefail

missing=()
need() { # need PACKAGE TEST-COMMAND...
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$package")
}
need cmake command -v cmake
need g++ command -v g++
need make command -v make
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libgmock-dev test -f /usr/include/gmock/gmock.h
need libpng-dev test -f /usr/include/png.h
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need clang-14 command -v clang++-14
need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
need groff-base command -v groff
need man-db command -v man
need python3 command -v python3
need clang-format command -v clang-format
need dpkg-dev command -v dpkg-shlibdeps

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
