#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core, but no more than the
# available memory holds (a translation unit that includes the tensor library needs about 1.5 GB).
# SONAREL_BUILD_JOBS, when set, is taken as it is (several builds sharing one machine).
set -euo pipefail
if [[ -n "${SONAREL_BUILD_JOBS:-}" ]]; then
  echo "$SONAREL_BUILD_JOBS"
  exit 0
fi
cores="$(nproc)"
available_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
jobs="$cores"
if [[ -n "$available_kb" ]]; then
  by_memory=$((available_kb / (1536 * 1024)))
  ((by_memory < jobs)) && jobs="$by_memory"
fi
((jobs < 1)) && jobs=1
echo "$jobs"
