#!/usr/bin/env bash
# Builds the library and runs its whole test suite against private sound
# servers (started and stopped by the tests' rig fixture), one test per
# processor at a time. Arguments are passed to ctest after that, e.g.
# `bash scripts/test.sh -R Rig` or `bash scripts/test.sh -j2`. Exits with
# ctest's status.
#
# OLM_BUILD_DIR picks another build folder (default: build/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OLM_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLM_WARNINGS_AS_ERRORS=ON \
  -DOLM_BUILD_TESTS=ON -DOLM_BUILD_BENCHMARKS=ON -DOLM_BUILD_DEMO=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
exec ctest --output-on-failure -j"$(nproc)" "$@"
