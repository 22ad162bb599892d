#!/usr/bin/env bash
# Installs everything, builds (Release) and starts the MCP server on its defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh >&2
# Only the program and its engine are built; the folder's test and benchmark settings stay as
# scripts/test.sh left them, so the two scripts can share build/ in either order.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build -j "$(bash scripts/build-jobs.sh)" --target sonarel-mcp >&2
exec build/bin/sonarel-mcp
