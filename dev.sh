#!/usr/bin/env bash
# Builds and runs the demo, its tests or its benchmarks on Debian 12,
# installing the Debian packages each needs when they are missing.
#   ./dev.sh run     build in release mode and run the demo
#   ./dev.sh test    build and run every test (under Xvfb when there is no display)
#   ./dev.sh bench   build in release mode and print the benchmark figures
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(build-essential cmake pkg-config libsdl2-dev libglew-dev libvorbis-dev libpng-dev)
test_packages=(libgtest-dev libbenchmark-dev libx11-dev xvfb xauth x11-utils ffmpeg libgl1-mesa-dri)
bench_packages=(libbenchmark-dev xvfb xauth x11-utils vorbis-tools libgl1-mesa-dri python3)

install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}

configure_and_build() {
  local folder=$1
  shift
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$folder" -j "$(nproc)"
}

with_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
  fi
}

case "${1:-}" in
  run)
    install_missing "${build_packages[@]}"
    configure_and_build build/release -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=OFF
    exec build/release/bin/zembrane-lurvo
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    configure_and_build build/test
    with_display ctest --test-dir build/test --output-on-failure -j 2
    ;;
  bench)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build/bench -DZEMBRANE_TESTS=OFF
    with_display bench/run-all build/bench
    ;;
  *)
    echo "usage: ./dev.sh run | test | bench" >&2
    exit 2
    ;;
esac
