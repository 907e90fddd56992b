# cmake -DREADME=.../README.md -DRECIPES=.../docs/using-it-in-a-host.md ["-DFRAGMENTS=<pages>"]
#       -DBUILD_DIR=... -DWORK_DIR=... -DINCLUDEDIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       [-DLIBCXX=ON] [-DPREFIX=<an installed prefix, used instead of installing BUILD_DIR>] -P ReadmeSnippets.cmake
#
# Builds the README's host as the documentation has it: installs BUILD_DIR into WORK_DIR/prefix,
# takes the C++ block of README's "How a host uses it" as host.cpp, and builds and runs it with
# both recipes of RECIPES' "Installing and using it in a host project" (the page's title): the
# shell block that uses pkg-config, run as it stands with the prefix /opt/qel replaced by this
# one, and the CMake block, put into a project of its own, with strict warnings as errors. Then
# compiles every other C++ block of README and of the FRAGMENTS pages, each with the context and
# end the page gives it in "<!-- snippet context ... -->" and "<!-- snippet end ... -->" comments.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(README RECIPES WORK_DIR INCLUDEDIR GENERATOR CXX_COMPILER)
if(NOT BUILD_DIR AND NOT PREFIX)
  message(FATAL_ERROR "BUILD_DIR (a build to install) or PREFIX (an installed prefix) must be set")
endif()
# The files are named in messages and #line directives as the tree names them.
get_filename_component(treeDir "${README}" DIRECTORY)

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

# doc_block(<variable> <file> <section heading> <language> <text the block holds>): the first
# fenced block of <language> in the file's section that holds the text. The section runs from its
# heading to the next heading of level 2 (a page's title heading: to its first one).
function(doc_block variable path heading language needle)
  file(RELATIVE_PATH name "${treeDir}" "${path}")
  file(READ "${path}" text)
  string(FIND "\n${text}" "\n${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} has no section '${heading}'")
  endif()
  string(SUBSTRING "\n${text}" ${at} -1 section)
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
      message(FATAL_ERROR "${name}: no ${language} block with '${needle}' in '${heading}'")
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

set(recipesHeading "# Installing and using it in a host project")
file(RELATIVE_PATH recipesName "${treeDir}" "${RECIPES}")

# run_recipe(<recipe> <its prefix> <its compiler, a regular expression> <directory> <what>): runs
# the shell recipe as it stands, in <directory> beside the host's host.cpp, with its prefix
# replaced by ${prefix} and its compiler command by this build's.
function(run_recipe recipe recipePrefix recipeCompiler directory what)
  file(WRITE "${directory}/host.cpp" "${host}")
  string(REPLACE "${recipePrefix}" "${prefix}" recipe "${recipe}")
  string(REGEX REPLACE "(^|\n)${recipeCompiler} " "\\1${CXX_COMPILER} " recipe "${recipe}")
  file(WRITE "${directory}/recipe.sh" "set -eu\n${recipe}")
  run("${what}" sh -e "${directory}/recipe.sh" WORKING_DIRECTORY "${directory}")
endfunction()

doc_block(host "${README}" "## How a host uses it" cpp "int main()")

# LIBCXX: BUILD_DIR is built with libc++; the libc++ recipe alone, with this build's compiler.
if(LIBCXX)
  doc_block(libcxxRecipe "${RECIPES}" "${recipesHeading}" sh "-stdlib=libc++")
  file(REMOVE_RECURSE "${WORK_DIR}")
  set(prefix "${WORK_DIR}/prefix")
  run("install into ${prefix}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  run_recipe("${libcxxRecipe}" /opt/qel-libcxx "clang\\+\\+" "${WORK_DIR}"
             "build and run the host with the libc++ recipe of ${recipesName}")
  find_program(LDD ldd REQUIRED)
  execute_process(COMMAND "${LDD}" "${WORK_DIR}/host" OUTPUT_VARIABLE loaded COMMAND_ERROR_IS_FATAL ANY)
  if(NOT loaded MATCHES "libc\\+\\+\\.so" OR loaded MATCHES "libstdc\\+\\+\\.so")
    message(FATAL_ERROR "the libc++ host does not load libc++ alone:\n${loaded}")
  endif()
  return()
endif()
doc_block(shellRecipe "${RECIPES}" "${recipesHeading}" sh "pkg-config")
doc_block(cmakeRecipe "${RECIPES}" "${recipesHeading}" cmake "find_package(qel_filemanageri_ao")

file(REMOVE_RECURSE "${WORK_DIR}")
if(PREFIX)
  set(prefix "${PREFIX}")
else()
  set(prefix "${WORK_DIR}/prefix")
  run("install into ${prefix}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()

# The shell recipe, in a directory of its own with host.cpp.
run_recipe("${shellRecipe}" /opt/qel "g\\+\\+" "${WORK_DIR}/pkg-config"
           "build and run the host with the pkg-config recipe of ${recipesName}")

# The CMake recipe, in a project whose only other line is the host's executable.
set(cmakeHost "${WORK_DIR}/cmake")
file(WRITE "${cmakeHost}/host.cpp" "${host}")
file(WRITE "${cmakeHost}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.21)\nproject(my_host LANGUAGES CXX)\n"
                                         "add_executable(my_host host.cpp)\n${cmakeRecipe}")
# The flags go as one space-separated string: a list would be split into separate arguments.
list(JOIN strictWarnings " " strictFlags)
run("configure the host with the CMake recipe of ${recipesName}" "${CMAKE_COMMAND}" -S "${cmakeHost}" -B "${cmakeHost}/build"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_CXX_FLAGS=${strictFlags}")
run("build the host" "${CMAKE_COMMAND}" --build "${cmakeHost}/build")
run("run the host" "${cmakeHost}/build/my_host")

# Every other C++ block of README and of the FRAGMENTS pages, with the context the page gives it.
set(fragments 0)
foreach(path IN LISTS README FRAGMENTS)
  file(RELATIVE_PATH name "${treeDir}" "${path}")
  file(READ "${path}" rest)
  set(fence "```cpp\n")
  set(fragment 0)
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
    # A block right after "<!-- snippet not compiled: <why> -->" is shown, not compiled (the
    # declarations of a class, say, written out of it).
    if(before MATCHES "<!-- snippet not compiled: ([^\n]*) -->\n*$")
      message(STATUS "not compiled, a block of ${name}: ${CMAKE_MATCH_1}")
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
    math(EXPR fragment "${fragment} + 1")
    math(EXPR fragments "${fragments} + 1")
    string(MAKE_C_IDENTIFIER "${name}" stem)
    set(source "${WORK_DIR}/fragments/${stem}_${fragment}.cpp")
    file(WRITE "${source}" "${context}#line 1 \"${name} fragment ${fragment}\"\n${block}${end}")
    run("compile ${name}'s fragment ${fragment}" "${CXX_COMPILER}" -std=c++17 -fsyntax-only ${strictWarnings}
        "-I${prefix}/${INCLUDEDIR}" "${source}")
  endwhile()
  if(fragment EQUAL 0 AND NOT path STREQUAL README)
    message(FATAL_ERROR "${name} is given for its C++ blocks, but holds none to compile")
  endif()
endforeach()
message(STATUS "the README's host and ${fragments} fragments compile")
