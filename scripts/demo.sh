#!/usr/bin/env bash
# Builds the demo host (default preset: g++, RelWithDebInfo) and runs it. Installs what the
# machine lacks first. Exit code: the demo's (0 when every call ran where it should), on every
# loop in QEL_DEMO_LOOPS (space-separated: reference asio qt glib; default reference).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib/common.sh

qel_ensure_packages "${QEL_DEMO_PACKAGES[@]}"
jobs="$(qel_jobs)"
cmake --preset default
cmake --build --preset default --target qel_demo -j "$jobs"
# QEL_DEMO_LOOPS: the loops to run it on, one after the other (default: the reference active object).
for loop in ${QEL_DEMO_LOOPS:-reference}; do
  ./build/default/demo/qel_demo --loop="$loop"
done
