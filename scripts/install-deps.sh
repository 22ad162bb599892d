#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the fixture scripts need.
# Quick and silent when everything is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libtorch-dev libopenblas0-pthread libdnnl-dev
  libonig-dev libzstd-dev zlib1g-dev libicu-dev
  nlohmann-json3-dev libfmt-dev libtbb-dev
  libgtest-dev libgmock-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  python3-torch python3-numpy zstd
  libvulkan-dev glslc mesa-vulkan-drivers vulkan-validationlayers

  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
