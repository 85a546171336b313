#!/usr/bin/env bash
# Installs what mivora needs on Debian 12, builds it, and then runs the game or the tests.
#   scripts/setup.sh run    set up, build, start the game
#   scripts/setup.sh test   set up, build, run every test, then the headless tests again under
#                           ASan+UBSan and the runtime and sound tests under TSan (the last
#                           line is the summary of the last ctest run; the exit status covers
#                           them all)
#   scripts/setup.sh deps   only install the Debian packages
set -euo pipefail

# The one list of everything the project needs from Debian.
PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  clang-16 libclang-rt-16-dev
  # libraries
  libtomlplusplus-dev libsodium-dev
  qt6-base-dev qt6-wayland libxcb1-dev libfontconfig-dev
  libasound2-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libseccomp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  xvfb xauth x11-utils xdotool
  # locale sources, for the tests that build a comma-decimal locale with localedef
  locales
  # packaging, hardening (readelf), desktop integration and Wayland tests
  dpkg-dev file binutils lintian desktop-file-utils appstream weston
  # a private PipeWire server with a null sink for the sound tests, reached through ALSA directly
  # and through its PulseAudio server (the pulse plugin of libasound2-plugins; parec records)
  pipewire pipewire-bin wireplumber pipewire-alsa dbus
  pipewire-pulse libasound2-plugins pulseaudio-utils
  # a headless GNOME Shell for the desktop tests (label desktop): 140 packages, 110 MB to fetch,
  # 396 MB installed; gjs runs its notification service and the tests' screenshots and input
  gnome-shell gjs
  # fonts for the Chinese texts and the emoji
  fonts-noto-cjk fonts-noto-color-emoji
)

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  cmake --preset release >/dev/null
  cmake --build --preset release
}

# Only what the game needs (the program and its decoder), so that a newcomer plays sooner; the
# tests and benchmarks are built by `test`.
build_game() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target mivora mivora_decoder
}

# The libFuzzer targets, built with clang; ctest runs them from the release tree.
build_fuzz() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
}

# The sound layer built with clang, whose thread-safety analysis fails the build where a field
# marked GUARDED_BY is reached without its mutex: only that library, so it costs seconds.
build_thread_safety() {
  cmake --preset thread-safety >/dev/null
  cmake --build --preset thread-safety
}

# The tests that need no window, built with sanitizers: only their own targets, so each tree
# costs a fraction of the release build.
build_sanitized() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

case "${1:-}" in
  deps) install_packages ;;
  run)
    install_packages
    build_game
    # The default pictures and sounds sit in assets/image and assets/sound.
    cd assets && exec ../build/release/bin/mivora
    ;;
  test)
    install_packages
    build
    build_fuzz
    build_thread_safety
    build_sanitized asan
    build_sanitized tsan
    status=0
    for preset in release asan tsan; do
      ctest --preset "$preset" || status=1
    done
    exit "$status"
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|deps" >&2
    exit 2
    ;;
esac
