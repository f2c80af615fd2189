# cmake -DHELP2MAN=... -DTOOL=... -DPAGE=... [-DNAME=what it does] -P ManPage.cmake
# A tool that does not answer --version gets no page rather than a failed
# build.
get_filename_component(name ${TOOL} NAME)
execute_process(COMMAND ${TOOL} --version RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET TIMEOUT 10)
if(NOT status EQUAL 0)
  message(STATUS "${name} does not answer --version: no man page")
  file(REMOVE ${PAGE})
  return()
endif()
if(NOT NAME)
  set(NAME ${name})
endif()
get_filename_component(dir ${PAGE} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${NAME}" --output=${PAGE} ${TOOL}
  RESULT_VARIABLE status TIMEOUT 30)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man could not read ${name}")
endif()
