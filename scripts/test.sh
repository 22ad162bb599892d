#!/usr/bin/env bash
# Installs everything, builds (Release) and runs the whole test suite; then rebuilds the
# parser-heavy libraries with AddressSanitizer + UBSan and runs their tests again.
# Usage: scripts/test.sh            (everything)
#        SONAREL_SKIP_SANITIZE=1 scripts/test.sh   (Release suite only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/install-peers.sh

jobs="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

if [[ "${SONAREL_SKIP_SANITIZE:-0}" != 1 ]]; then
  # Parser-heavy areas, built without libtorch under the sanitizers.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONAREL_SANITIZE=ON \
        -DSONAREL_WITH_TORCH=OFF -DSONAREL_BENCHMARKS=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 \
          -L 'error|json|config|weights|checkpoint|protocol|voices|model_dir|tokenizer|audio|paceforge'
fi
