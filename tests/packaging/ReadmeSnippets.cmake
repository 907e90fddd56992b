# cmake -DREADME=.../README.md -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       [-DLIBCXX=ON] [-DPREFIX=<an installed prefix, used instead of installing BUILD_DIR>] -P ReadmeSnippets.cmake
#
# Builds the README's host as the README has it: installs BUILD_DIR into WORK_DIR/prefix, takes
# the C++ block of "How a host uses it" as host.cpp, and builds and runs it with both recipes of
# "Installing and using it in a host project": the shell block that uses pkg-config, run as it
# stands with the README's prefix /opt/qel replaced by this one, and the CMake block, put into a
# project of its own, with strict warnings as errors.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(README WORK_DIR INCLUDEDIR GENERATOR CXX_COMPILER)
if(NOT BUILD_DIR AND NOT PREFIX)
  message(FATAL_ERROR "BUILD_DIR (a build to install) or PREFIX (an installed prefix) must be set")
endif()

file(READ "${README}" readme)

# take_until(<text> <terminator> <inside> <after>): <inside> is the text up to the first
# terminator, <after> the text that follows it.
function(take_until text terminator inside after)
  string(FIND "${text}" "${terminator}" stop)
  string(SUBSTRING "${text}" 0 ${stop} head)
  string(LENGTH "${terminator}" length)
  math(EXPR stop "${stop} + ${length}")
  string(SUBSTRING "${text}" ${stop} -1 tail)
  set(${inside} "${head}" PARENT_SCOPE)
  set(${after} "${tail}" PARENT_SCOPE)
endfunction()

# readme_block(<variable> <section heading> <language> <text the block holds>): the first fenced
# block of <language> in the section that holds the text.
function(readme_block variable heading language needle)
  string(FIND "${readme}" "\n${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no section '${heading}'")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 section)
  string(LENGTH "${heading}" length)
  string(SUBSTRING "${section}" ${length} -1 rest)
  string(FIND "${rest}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${end} section)
  endif()
  set(fence "```${language}\n")
  string(LENGTH "${fence}" fenceLength)
  while(TRUE)
    string(FIND "${section}" "${fence}" start)
    if(start EQUAL -1)
      message(FATAL_ERROR "README.md: no ${language} block with '${needle}' in '${heading}'")
    endif()
    math(EXPR start "${start} + ${fenceLength}")
    string(SUBSTRING "${section}" ${start} -1 section)
    take_until("${section}" "```" block section)
    string(FIND "${block}" "${needle}" found)
    if(NOT found EQUAL -1)
      set(${variable} "${block}" PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

readme_block(host "## How a host uses it" cpp "int main()")

# LIBCXX: BUILD_DIR is built with libc++; the README's libc++ recipe alone, with this build's compiler.
if(LIBCXX)
  readme_block(libcxxRecipe "## Installing and using it in a host project" sh "-stdlib=libc++")
  file(REMOVE_RECURSE "${WORK_DIR}")
  set(prefix "${WORK_DIR}/prefix")
  run("install into ${prefix}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  file(WRITE "${WORK_DIR}/host.cpp" "${host}")
  string(REPLACE "/opt/qel-libcxx" "${prefix}" libcxxRecipe "${libcxxRecipe}")
  string(REGEX REPLACE "(^|\n)clang\\+\\+ " "\\1${CXX_COMPILER} " libcxxRecipe "${libcxxRecipe}")
  file(WRITE "${WORK_DIR}/recipe.sh" "set -eu\n${libcxxRecipe}")
  run("build and run the host with the README's libc++ recipe" sh -e "${WORK_DIR}/recipe.sh"
      WORKING_DIRECTORY "${WORK_DIR}")
  find_program(LDD ldd REQUIRED)
  execute_process(COMMAND "${LDD}" "${WORK_DIR}/host" OUTPUT_VARIABLE loaded COMMAND_ERROR_IS_FATAL ANY)
  if(NOT loaded MATCHES "libc\\+\\+\\.so" OR loaded MATCHES "libstdc\\+\\+\\.so")
    message(FATAL_ERROR "the libc++ host does not load libc++ alone:\n${loaded}")
  endif()
  return()
endif()
readme_block(shellRecipe "## Installing and using it in a host project" sh "pkg-config")
readme_block(cmakeRecipe "## Installing and using it in a host project" cmake "find_package(qel_filemanageri_ao")

file(REMOVE_RECURSE "${WORK_DIR}")
if(PREFIX)
  set(prefix "${PREFIX}")
else()
  set(prefix "${WORK_DIR}/prefix")
  run("install into ${prefix}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()

# The shell recipe, in a directory of its own with host.cpp.
set(shellHost "${WORK_DIR}/pkg-config")
file(WRITE "${shellHost}/host.cpp" "${host}")
string(REPLACE "/opt/qel" "${prefix}" shellRecipe "${shellRecipe}")
string(REGEX REPLACE "(^|\n)g\\+\\+ " "\\1${CXX_COMPILER} " shellRecipe "${shellRecipe}")
file(WRITE "${shellHost}/recipe.sh" "set -eu\n${shellRecipe}")
run("build and run the host with the README's pkg-config recipe" sh -e "${shellHost}/recipe.sh"
    WORKING_DIRECTORY "${shellHost}")

# The CMake recipe, in a project whose only other line is the host's executable.
set(cmakeHost "${WORK_DIR}/cmake")
file(WRITE "${cmakeHost}/host.cpp" "${host}")
file(WRITE "${cmakeHost}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.21)\nproject(my_host LANGUAGES CXX)\n"
                                         "add_executable(my_host host.cpp)\n${cmakeRecipe}")
# The flags go as one space-separated string: a list would be split into separate arguments.
list(JOIN strictWarnings " " strictFlags)
run("configure the host with the README's CMake recipe" "${CMAKE_COMMAND}" -S "${cmakeHost}" -B "${cmakeHost}/build"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_CXX_FLAGS=${strictFlags}")
run("build the host" "${CMAKE_COMMAND}" --build "${cmakeHost}/build")
run("run the host" "${cmakeHost}/build/my_host")

# Every other C++ block, with the context the README gives it.
set(fence "```cpp\n")
set(rest "${readme}")
set(fragments 0)
while(TRUE)
  string(FIND "${rest}" "${fence}" start)
  if(start EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${start} before)
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  take_until("${rest}" "```" block rest)
  if(block MATCHES "int main\\(")
    continue()
  endif()
  # The context: the last "<!-- snippet context" comment before the block, with nothing but
  # blank lines between its end and the block; the end: such a comment right after the block.
  set(context "")
  string(FIND "${before}" "<!-- snippet context\n" at REVERSE)
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 21")
    string(SUBSTRING "${before}" ${at} -1 comment)
    take_until("${comment}" "-->" text between)
    if(between MATCHES "^\n*$")
      set(context "${text}")
    endif()
  endif()
  set(end "")
  if(rest MATCHES "^\n+<!-- snippet end\n")
    string(FIND "${rest}" "<!-- snippet end\n" at)
    math(EXPR at "${at} + 17")
    string(SUBSTRING "${rest}" ${at} -1 comment)
    take_until("${comment}" "-->" end comment)
  endif()
  math(EXPR fragments "${fragments} + 1")
  set(source "${WORK_DIR}/fragments/fragment${fragments}.cpp")
  file(WRITE "${source}" "${context}#line 1 \"README.md fragment ${fragments}\"\n${block}${end}")
  run("compile the README's fragment ${fragments}" "${CXX_COMPILER}" -std=c++17 -fsyntax-only ${strictWarnings}
      "-I${prefix}/${INCLUDEDIR}" "${source}")
endwhile()
message(STATUS "the README's host and its ${fragments} fragments compile")
