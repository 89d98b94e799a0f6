#!/usr/bin/env bash
# Installs the Debian packages zelk needs to build, test and run its examples, when they are absent.
set -euo pipefail

packages=(cmake ninja-build g++ make libeigen3-dev libgtest-dev libbenchmark-dev pkg-config graphviz
          libgraphviz-dev libsndfile1-dev nlohmann-json3-dev libjack-jackd2-dev jackd2
          libyaml-cpp-dev cyclonedds-dev cyclonedds-tools python3-dev pybind11-dev python3-numpy
          python3-pytest libboost-dev nodejs chromium)
# npm comes with Debian's nodejs package set; a Node.js installed with its own npm needs no other.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages (${missing[*]}) and neither root nor sudo is available." >&2
  exit 1
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
