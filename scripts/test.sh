#!/usr/bin/env bash
# Installs everything, builds (Release) and runs the whole test suite; then rebuilds the
# libtorch-free libraries with AddressSanitizer + UBSan to run their tests again, runs a short
# fuzzing pass over the checkpoint readers and the voice clips' metadata scans in that build, and
# runs the compute pool's tests under ThreadSanitizer.
# Usage: scripts/test.sh   (SONAREL_SKIP_FUZZ=1 or SONAREL_SKIP_SANITIZE=1 leave those passes out)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/install-peers.sh

jobs="$(bash scripts/build-jobs.sh)"
# Every option this pass depends on is stated, whatever an earlier configuration of build/ chose.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DSONAREL_BENCHMARKS=ON \
      -DSONAREL_WITH_TORCH=ON -DSONAREL_FUZZERS=OFF -DSONAREL_SANITIZE=OFF -DSONAREL_THREAD_SANITIZE=OFF
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)" --timeout 900

if [[ "${SONAREL_SKIP_SANITIZE:-0}" != 1 ]]; then
  # Everything that builds without libtorch (parsers, host logic, the server, the compute
  # pool), again under the sanitizers, with the fuzz targets of the checkpoint readers linked
  # against the same sanitized libraries.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONAREL_SANITIZE=ON -DBUILD_TESTING=ON \
        -DSONAREL_THREAD_SANITIZE=OFF -DSONAREL_WITH_TORCH=OFF -DSONAREL_BENCHMARKS=OFF -DSONAREL_FUZZERS=ON
  cmake --build build-asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(nproc)" --timeout 900

  if [[ "${SONAREL_SKIP_FUZZ:-0}" != 1 ]]; then
    # A short fuzzing pass over the checkpoint readers (safetensors header, zip directory,
    # pickle), seeded with the checkpoint fixtures the tests above wrote.
    for target in fuzz_safetensors_header fuzz_zip_directory fuzz_pickle; do
      build-asan/fuzz/"$target" -max_total_time=20 build-asan/fixtures/checkpoint
    done
    # The scans that hide a clip's metadata from FFmpeg, seeded with the clips the loader's tests
    # decode (every container, each with the tags its muxer writes).
    build-asan/fuzz/fuzz_metadata_scan -max_total_time=20 build-asan/test-data/audio-corpus
  fi

  # The compute pool under ThreadSanitizer: its library and its tests alone (the hand-over
  # between regions among them), a build of a few files.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAREL_THREAD_SANITIZE=ON \
        -DSONAREL_SANITIZE=OFF -DBUILD_TESTING=ON -DSONAREL_WITH_TORCH=OFF -DSONAREL_BENCHMARKS=OFF \
        -DSONAREL_FUZZERS=OFF
  cmake --build build-tsan -j "$jobs" --target parallel_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -L parallel --timeout 900
fi
