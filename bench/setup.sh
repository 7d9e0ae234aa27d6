#!/usr/bin/env bash
# Installs what the benchmarks need beyond the library's own dependencies:
# the two peer libraries the figures are compared with, and the profiler used
# to explain a missed goal. They are not in install-deps.sh's own list
# because neither the library nor its tests need them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# SFML 2.5 (sf::SoundBuffer, sf::Music), SDL_mixer 2 (Mix_LoadWAV), and
# callgrind, whose instruction counts hold steady on a busy machine.
exec bash "$root/scripts/install-deps.sh" libsfml-dev libsdl2-mixer-dev valgrind
