# shellcheck shell=bash
# Shared by the scripts of this tree; source it, do not run it.
#
# qel_ensure_packages PKG...  installs the Debian packages among PKG that are missing (and only
#                             then runs apt-get update); a no-op when all are present.
# qel_jobs                    prints how many parallel jobs to use: $QEL_JOBS, else all cores.

qel_ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "note: not a Debian system; assuming $* are present" >&2
    return 0
  fi
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: missing packages ${missing[*]} and not root (no sudo) to install them" >&2
      return 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

qel_jobs() {
  echo "${QEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

# What each script needs on Debian 12, and nothing more (README.md's quick start lists the same).
# scripts/demo.sh: the default preset's configure (GoogleTest, Google Benchmark) and the demo on
# each loop (asio, Qt 5, GLib).
# shellcheck disable=SC2034  # used by the scripts that source this file
QEL_DEMO_PACKAGES=(g++ cmake ninja-build pkgconf libgtest-dev libgmock-dev libbenchmark-dev libasio-dev qtbase5-dev
                   libglib2.0-dev)
# scripts/test.sh: the whole default suite, with the ABI check, the static probes, the Meson host,
# the asio adapter on Boost.Asio, and the autotools host.
# shellcheck disable=SC2034
QEL_TEST_PACKAGES=("${QEL_DEMO_PACKAGES[@]}" abigail-tools systemtap-sdt-dev meson libboost-dev autoconf automake)
# Every preset (the clang preset builds the Qt adapter with Qt 6).
# shellcheck disable=SC2034
QEL_BUILD_PACKAGES=("${QEL_TEST_PACKAGES[@]}" qt6-base-dev)
