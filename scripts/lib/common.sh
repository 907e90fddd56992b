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

# What building and testing this tree needs on Debian 12.
# shellcheck disable=SC2034  # used by the scripts that source this file
QEL_BUILD_PACKAGES=(g++ cmake ninja-build pkgconf libgtest-dev libgmock-dev libbenchmark-dev abigail-tools
                    libasio-dev qtbase5-dev qt6-base-dev libglib2.0-dev systemtap-sdt-dev)
