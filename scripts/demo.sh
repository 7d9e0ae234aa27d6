#!/usr/bin/env bash
# The demo: installs what is missing, builds, and runs the demo program on a
# "Generic Software" device: the project's own private sound server, started
# for the run and stopped after it.
#
# OLM_BUILD_DIR picks another build folder (default: build/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OLM_BUILD_DIR:-$root/build}
rig=$build/demo-rig

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target olmdemo

bash "$root/scripts/sound-server.sh" start "$rig"
trap 'bash "$root/scripts/sound-server.sh" stop "$rig"' EXIT
# shellcheck source=/dev/null
. "$rig/env"
"$build/demo/olmdemo"
