#!/usr/bin/env bash
# scripts/setup-deps as a user meets it: on this machine the build's needs are
# all there (nothing to do); on a bare system it lists the packages, and
# without apt-get it names them and fails instead of guessing.
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$script" --check 2>&1) || fail "--check on the build machine: status $?: $out"
[ -z "$out" ] || fail "--check with everything present printed: $out"

# A bare system: no header under the probe root, only a shell and the basic
# commands on PATH, and no apt-get.
mkdir -p "$work/root" "$work/bin"
for c in bash env id sed dirname; do ln -s "$(command -v $c)" "$work/bin/$c"; done
out=$(SETUP_DEPS_ROOT="$work/root" PATH="$work/bin" "$script" --check 2>&1); status=$?
[ $status = 1 ] || fail "--check on a bare system: status $status, expected 1: $out"
for p in libcli11-dev libstb-dev nlohmann-json3-dev libgtest-dev cmake ninja-build; do
  grep -q "$p" <<<"$out" || fail "--check does not name $p: $out"
done
grep -q chromium <<<"$out" && fail "the build profile asks for the browser test's chromium: $out"

out=$(SETUP_DEPS_ROOT="$work/root" PATH="$work/bin" "$script" --tests 2>&1); status=$?
[ $status = 1 ] || fail "without apt-get: status $status, expected 1: $out"
grep -q "no apt-get" <<<"$out" || fail "without apt-get, no reason given: $out"
grep -q "chromium" <<<"$out" || fail "--tests does not name chromium: $out"

out=$("$script" --frob 2>&1); status=$?
[ $status = 2 ] || fail "unknown argument: status $status, expected 2"
echo "setup-deps: all cases passed"
