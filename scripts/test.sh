#!/usr/bin/env bash
# Builds everything with the default preset (g++, RelWithDebInfo, -Werror) and runs the whole
# test suite. Installs what the machine lacks first. QEL_JOBS limits the parallel jobs; arguments
# go to ctest (`scripts/test.sh -L unit` runs the fast tests alone).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib/common.sh

qel_ensure_packages "${QEL_TEST_PACKAGES[@]}"
jobs="$(qel_jobs)"
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" "$@"
