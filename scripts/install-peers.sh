#!/usr/bin/env bash
# Installs the pinned npm packages of the tests that check against real peers
# (every package-lock.json in the tree). Quick when they are present already.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  if [[ ! -d "$dir/node_modules" || "$lock" -nt "$dir/node_modules" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$dir/node_modules"
  fi
done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*')
