#!/usr/bin/env bash
# Installs everything, builds (Release) the MCP server and paceforge into build/bin, and starts the
# server on its defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh >&2
# Only the two programs and the server's engine are built; the folder's test and benchmark
# settings stay as scripts/test.sh left them, so the two scripts can share build/ in either order.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build -j "$(bash scripts/build-jobs.sh)" --target sonarel-mcp paceforge >&2
exec build/bin/sonarel-mcp
