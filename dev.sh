#!/usr/bin/env bash
# Builds and runs the demo, its tests or its benchmarks on Debian 12,
# installing the Debian packages each needs when they are missing.
#   ./dev.sh run     build in release mode and run the demo
#   ./dev.sh test    build and run every test (under Xvfb when there is no display)
#   ./dev.sh bench   build in release mode and print the benchmark figures, the sound's among them
#   ./dev.sh bench-pipewire [RECORDER_DIR]   the sound's figures through a private PipeWire server,
#                    at the quantum the streams set and at 256 and 4096, after the soundtrack itself
#                    has shown what the recording chain does; recorded inside the daemon by the
#                    loss-free recorder built in RECORDER_DIR (or $PIPEWIRE_RECORDER_DIR) where named
#   ./dev.sh bench-alsa   the sound's figures with SDL's ALSA driver, routed to a private PulseAudio server
#   ./dev.sh bench-busy [DRIVER [NICENESS]]   as root: the gaps heard when the demo, run as a normal user
#                    (zembrane-listener, made if missing) at NICENESS, shares its core with two busy
#                    loops, without and with rtkit to grant it real-time; DRIVER is SDL_AUDIODRIVER
#                    (alsa, pulseaudio), or - for the demo's own choice
#   ./dev.sh package build the Debian package with Debian's flags and check it with lintian
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(build-essential cmake pkg-config libsdl2-dev libglew-dev libvorbis-dev libpulse-dev libpng-dev libx11-dev libxcb1-dev libasound2-dev libpipewire-0.3-dev)
test_packages=(libgtest-dev libbenchmark-dev libx11-dev libxfixes-dev xvfb xauth x11-utils ffmpeg libgl1-mesa-dri libegl1 libegl-mesa0 clang-14 libclang-rt-14-dev
  weston desktop-file-utils appstream lintian groff-base pulseaudio pulseaudio-utils libasound2-plugins vorbis-tools python3-numpy clang-format-14
  pipewire pipewire-pulse wireplumber pipewire-bin dbus libpipewire-0.3-dev)
bench_packages=(libbenchmark-dev xvfb xauth x11-utils vorbis-tools libgl1-mesa-dri python3 pulseaudio pulseaudio-utils python3-numpy
  libasound2-plugins libpipewire-0.3-dev)
pipewire_bench_packages=(pipewire pipewire-pulse wireplumber pipewire-bin dbus)
busy_bench_packages=(dbus rtkit polkitd util-linux passwd procps)
package_packages=(dpkg-dev lintian)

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

sanitize_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# Under the sanitizers GCC 12 sees uninitialised members inside the standard
# library's <regex> where there are none; those stay warnings there.
sanitize_warning_flags="-Wno-error=maybe-uninitialized"

# Leaks inside the libraries are suppressed by name, each with its reason,
# in tests/sanitizers/lsan.supp; an error in our own code ends the run.
export_sanitizer_options() {
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

# The unit and GL tests, and a few end-to-end cases that run the demo, built
# with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitizer_tests() {
  export_sanitizer_options
  configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMBRANE_TESTS=ON -DZEMBRANE_BENCHMARKS=OFF -DZEMBRANE_WERROR=ON \
    -DCMAKE_C_FLAGS="$sanitize_flags $sanitize_warning_flags" -DCMAKE_CXX_FLAGS="$sanitize_flags $sanitize_warning_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  with_display ctest --test-dir build/asan --output-on-failure -j 2 -L 'unit|gl'
  # The demo's own exit unloads Mesa's driver before LeakSanitizer looks, so
  # the driver's leftovers can be neither named nor suppressed: the demo runs
  # with leak detection off (valgrind covers its leaks), the rest stays on.
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    GTEST_FILTER='*/MusicWithScrambledAudioPackets:*/ShadersInUtf16BigEndian:*/VertexShaderDoesNotCompile:*/ContextWithoutShaders' \
    with_display ctest --test-dir build/asan --output-on-failure -R '^bad_input_test$'
}

# A short bounded run of each libFuzzer target from its seed corpus; what
# it finds is left in build/fuzz/findings.
fuzz_briefly() {
  export_sanitizer_options
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=OFF -DZEMBRANE_FUZZ=ON -DZEMBRANE_WERROR=ON >/dev/null
  cmake --build build/fuzz -j "$(nproc)" --target zembrane-fuzz-text zembrane-fuzz-music
  mkdir -p build/fuzz/findings
  local target corpus dictionary
  for target in text music; do
    dictionary=()
    [ ! -f "fuzz/$target.dict" ] || dictionary=("-dict=fuzz/$target.dict")
    # New inputs go to a scratch folder: the seed corpus stays as committed.
    # A fixed seed makes a finding repeatable from one run to the next.
    # Full stacks let the libvorbisfile suppression see the library's frames.
    corpus=$(mktemp -d)
    ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
      "build/fuzz/bin/zembrane-fuzz-$target" -seed=1 -max_total_time=30 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/findings/ "${dictionary[@]}" "$corpus" "fuzz/corpus/$target"
    rm -rf "$corpus"
  done
}

# Every C and C++ source as clang-format lays it out (.clang-format); the
# files that are not are named, and the tests do not run.
check_format() {
  local file unformatted=()
  while IFS= read -r -d '' file; do
    clang-format-14 --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("${file#./}")
  done < <(find ./demo ./shader ./platform ./tools ./tests ./bench ./fuzz \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
  ((${#unformatted[@]})) || return 0
  echo "not formatted as .clang-format says (clang-format-14 -i FILE formats it):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  return 1
}

with_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-noreset -screen 0 1920x1080x24" "$@"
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
    check_format
    configure_and_build build/test -DZEMBRANE_TESTS=ON -DZEMBRANE_BENCHMARKS=ON -DZEMBRANE_WERROR=ON
    with_display ctest --test-dir build/test --output-on-failure -j 2
    sanitizer_tests
    fuzz_briefly
    ;;
  bench)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build/bench -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=ON
    with_display bench/run-all build/bench
    # A whole run heard through a private PulseAudio server: gaps, offsets
    # and time to first sound, under the picture's own load.
    with_display /usr/bin/python3 tests/e2e/sound_sync.py bench build/bench/bin build/bench/bin/swap_stamp.so
    ;;
  bench-pipewire)
    install_missing "${build_packages[@]}" "${bench_packages[@]}" "${pipewire_bench_packages[@]}"
    configure_and_build build/bench -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=ON
    [ -z "${2:-}" ] || export PIPEWIRE_RECORDER_DIR=$2
    /usr/bin/python3 tests/e2e/sound_sync_pipewire.py control build/bench/bin build/bench/bin/sink_recorder
    # The native output and the PulseAudio output through PipeWire's front
    # end, at each quantum.
    with_display /usr/bin/python3 tests/e2e/sound_sync_pipewire.py bench build/bench/bin build/bench/bin/swap_stamp.so \
      build/bench/bin/sink_recorder
    ;;
  bench-alsa)
    install_missing "${build_packages[@]}" "${bench_packages[@]}"
    configure_and_build build/bench -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=ON
    with_display /usr/bin/python3 tests/e2e/sound_sync.py bench-alsa build/bench/bin build/bench/bin/swap_stamp.so
    ;;
  bench-busy)
    install_missing "${build_packages[@]}" "${bench_packages[@]}" "${busy_bench_packages[@]}"
    configure_and_build build/bench -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=ON
    with_display /usr/bin/python3 tests/e2e/sound_sync.py busy build/bench/bin build/bench/bin/swap_stamp.so "${2:--}" "${3:-0}"
    ;;
  package)
    install_missing "${build_packages[@]}" "${package_packages[@]}"
    # The flags Debian builds its own packages with: hardening included.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    configure_and_build build/package -DZEMBRANE_TESTS=OFF -DZEMBRANE_BENCHMARKS=OFF \
      -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    (cd build/package && cpack -G DEB)
    lintian --fail-on error build/package/zembrane-lurvo_*_amd64.deb
    ;;
  *)
    echo "usage: ./dev.sh run | test | bench | bench-pipewire | bench-alsa | bench-busy | package" >&2
    exit 2
    ;;
esac
