#!/usr/bin/env bash
# Installs what the benchmarks need beyond the library's own dependencies
# (scripts/install-deps.sh): the two peer libraries the figures are compared
# with, and the profilers used to explain a missed goal. They stay out of
# install-deps.sh because neither the library nor its tests need them.
set -euo pipefail

packages=(
  libsfml-dev        # SFML 2.5: sf::SoundBuffer, sf::Music
  libsdl2-mixer-dev  # SDL_mixer 2: Mix_LoadWAV
  valgrind           # callgrind: instruction counts, steady on a busy machine
)

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "bench/setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "bench/setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

echo "bench/setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
