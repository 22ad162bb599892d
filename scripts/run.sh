#!/usr/bin/env bash
# Installs everything, builds (Release) and starts the MCP server on its defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSONAREL_BENCHMARKS=OFF >&2
cmake --build build -j "$(nproc)" --target sonarel-mcp >&2
exec build/bin/sonarel-mcp
