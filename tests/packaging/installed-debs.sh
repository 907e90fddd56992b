#!/usr/bin/env bash
# Installs Debian packages made by `cpack -G DEB` on this machine, as a Debian host installs them
# (apt-get install, which resolves their dependencies), builds the README's host against them as a
# Debian host builds it (pkg-config and CMake with nothing pointed anywhere: no PKG_CONFIG_PATH, no
# prefix path, no rpath, no LD_LIBRARY_PATH), runs it, and removes the packages again, checking
# that nothing of them is left. Changes the system: run it as root on a machine of its own (CI).
#
#   tests/packaging/installed-debs.sh <directory of the .deb files> <work directory>
set -euo pipefail

debs="$(cd "$1" && pwd)"
work="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
shopt -s nullglob
files=("$debs"/*.deb)
[ ${#files[@]} -gt 0 ] || { echo "error: no .deb files in $debs" >&2; exit 1; }
packages=()
for file in "${files[@]}"; do packages+=("$(dpkg-deb --field "$file" Package)"); done

rm -rf "$work"
mkdir -p "$work/pkg-config" "$work/cmake"
removed=0
remove() {
  [ "$removed" = 1 ] && return 0
  removed=1
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >"$work/purge.log"
}
trap remove EXIT

echo "installing ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${files[@]}" >"$work/install.log"

# The README's host: the C++ block with main() in "How a host uses it".
awk '/^## How a host uses it$/ { in_section = 1; next }
     in_section && /^## / { exit }
     in_section && /^```cpp$/ { in_block = 1; block = ""; next }
     in_block && /^```$/ { in_block = 0; if (block ~ /int main\(/) { printf "%s", block; exit } next }
     in_block { block = block $0 "\n" }' "$root/README.md" >"$work/host.cpp"
grep -q 'int main(' "$work/host.cpp" || { echo "error: no host in README.md" >&2; exit 1; }
cp "$work/host.cpp" "$work/pkg-config/host.cpp"
cp "$work/host.cpp" "$work/cmake/host.cpp"
strict=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

unset PKG_CONFIG_PATH LD_LIBRARY_PATH CMAKE_PREFIX_PATH
# shellcheck disable=SC2046  # pkg-config's flags are words
g++ -std=c++17 "${strict[@]}" "$work/pkg-config/host.cpp" $(pkg-config --cflags --libs qel_filemanageri_ao qel_ao_reference) \
  -o "$work/pkg-config/host"
"$work/pkg-config/host" >"$work/pkg-config/output.txt"
echo "pkg-config host: ran ($(wc -l <"$work/pkg-config/output.txt") lines)"

cat >"$work/cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(my_host LANGUAGES CXX)
add_executable(my_host host.cpp)
find_package(qel_filemanageri_ao 2.0 REQUIRED CONFIG)
find_package(qel_ao_reference 2.0 REQUIRED CONFIG)
target_link_libraries(my_host PRIVATE qel::filemanageri_ao qel::ao_reference)
EOF
cmake -S "$work/cmake" -B "$work/cmake/build" -G Ninja -DCMAKE_CXX_FLAGS="${strict[*]}" >"$work/cmake/configure.log"
cmake --build "$work/cmake/build" >"$work/cmake/build.log"
"$work/cmake/build/my_host" >"$work/cmake/output.txt"
echo "CMake host: ran ($(wc -l <"$work/cmake/output.txt") lines)"

# Each adapter's package: its module found with nothing pointed anywhere, and its header compiled
# with the module's flags.
for package in "${packages[@]}"; do
  case "$package" in
    libqel-ao-*-dev)
      loop="${package#libqel-ao-}"
      loop="${loop%-dev}"
      pkg-config --exists "qel_ao_$loop" || { echo "error: $package installed, qel_ao_$loop not found" >&2; exit 1; }
      case "$loop" in asio) header=asio/AsioActiveObject.h ;; qt) header=qt/QtActiveObject.h ;; *) header=glib/GlibActiveObject.h ;; esac
      # shellcheck disable=SC2046
      echo "#include <qel_filemanageri_ao/adapters/$header>" |
        g++ -std=c++17 "${strict[@]}" -fsyntax-only -x c++ - $(pkg-config --cflags "qel_ao_$loop")
      echo "$package: pkg-config finds qel_ao_$loop, and its header compiles with its flags"
      ;;
  esac
done

remove
left=()
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then left+=("$package"); fi
done
[ ${#left[@]} -eq 0 ] || { echo "error: still installed after purge: ${left[*]}" >&2; exit 1; }
for path in /usr/include/qel_filemanageri_ao /usr/lib/cmake/qel_filemanageri_ao /usr/lib/libqel_filemanageri_ao.so.1; do
  [ ! -e "$path" ] || { echo "error: $path is left after purge" >&2; exit 1; }
done
echo "installed, built against, ran and purged: ${packages[*]}"
