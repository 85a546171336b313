#!/usr/bin/env bash
# Installs what mivora needs on Debian 12, builds it, and then runs the game or the tests.
#   scripts/setup.sh run    set up, build, start the game
#   scripts/setup.sh test   set up, build, run every test (ctest's summary is the last line)
#   scripts/setup.sh deps   only install the Debian packages
set -euo pipefail

# The one list of everything the project needs from Debian.
PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  clang-16 libclang-rt-16-dev
  # libraries
  libtomlplusplus-dev libsodium-dev
  qt6-base-dev qt6-wayland libxcb1-dev
  libasound2-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  xvfb xauth x11-utils xdotool
  # a private PipeWire server with a null sink for the sound tests
  pipewire pipewire-bin wireplumber pipewire-alsa dbus
  # packaging, desktop integration and Wayland tests
  dpkg-dev file lintian desktop-file-utils appstream weston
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

# The libFuzzer targets, built with clang; ctest runs them from the release tree.
build_fuzz() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
}

case "${1:-}" in
  deps) install_packages ;;
  run)
    install_packages
    build
    # The default pictures and sounds sit in assets/image and assets/sound.
    cd assets && exec ../build/release/bin/mivora
    ;;
  test)
    install_packages
    build
    build_fuzz
    ctest --preset release
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|deps" >&2
    exit 2
    ;;
esac
