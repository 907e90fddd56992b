# The steps the packaging scripts (cmake -P) are made of; include() it at the top of a script.

# require_variables(<name>...): fails the script unless every named variable is set.
function(require_variables)
  foreach(variable IN LISTS ARGN)
    if(NOT ${variable})
      message(FATAL_ERROR "${variable} is not set")
    endif()
  endforeach()
endfunction()

# run(<step> <command>...): runs the command and fails the script, naming the step, unless it
# exits with status 0.
function(run step)
  message(STATUS "${step}: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status})")
  endif()
endfunction()

# The warnings every host built here compiles with, as errors.
set(strictWarnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Werror)
