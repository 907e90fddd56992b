#!/usr/bin/env bash
# Checks the tree against .clang-format (every C++ file) and .clang-tidy (the library's and the
# demo's sources, with the clang preset's compile commands, configured here when missing). Any
# finding fails. Installs what the machine lacks first.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib/common.sh

qel_ensure_packages "${QEL_BUILD_PACKAGES[@]}" clang clang-format clang-tidy

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.h' '*.cpp')
else
  mapfile -t sources < <(find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | sort)
fi
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files, no findings"

[ -f build/clang/compile_commands.json ] || cmake --preset clang >/dev/null
# One file per process, in parallel; the per-file "N warnings generated" lines count headers
# outside HeaderFilterRegex and are dropped. Findings are errors (.clang-tidy) and fail the run.
printf '%s\n' broker/*.cpp wrappers/*.cpp demo/*.cpp |
  xargs -P "$(qel_jobs)" -n 1 clang-tidy --quiet -p build/clang 2>&1 |
  { grep -v ' warnings generated\.$' || true; }
echo "clang-tidy: no findings"
