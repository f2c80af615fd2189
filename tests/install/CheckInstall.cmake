# Builds the tiny hosts of this folder against an installed Ortolan and runs
# them.
#   cmake -DWORK=DIR [-DBUILD_DIR=DIR] [-DPREFIX=DIR] [-DSANITIZE=LIST] [-DMAN_PAGES=ON]
#     -P CheckInstall.cmake
# With BUILD_DIR, that build is installed into DIR/prefix first; otherwise
# PREFIX is taken as installed already (the package, in /usr).
cmake_minimum_required(VERSION 3.16)
set(here ${CMAKE_CURRENT_LIST_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
if(BUILD_DIR)
  set(PREFIX ${WORK}/prefix)
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  set(search -DCMAKE_PREFIX_PATH=${PREFIX})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
else()
  set(search "")
endif()

set(man_pages "")
if(MAN_PAGES)
  set(man_pages share/man/man1/ortolan-agent.1 share/man/man1/ortolan-master.1 share/man/man1/ortolan-host.1)
endif()
foreach(file ${man_pages} lib/libortolan.so include/iptv/PluginExports.h include/iptv/IReceiver.h
    bin/ortolan-agent bin/ortolan-master bin/ortolan-host
    lib/cmake/Ortolan/OrtolanConfig.cmake lib/cmake/Ortolan/OrtolanConfigVersion.cmake
    lib/pkgconfig/ortolan.pc share/doc/ortolan/LICENSE
    share/doc/ortolan/examples/ortolan-agent.service share/doc/ortolan/examples/ortolan-master.service)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
  endif()
endforeach()

set(flags "-Wall -Wextra -Werror")
if(SANITIZE)
  # A sanitized plug-in loads only into a host with the same runtime.
  string(APPEND flags " -fsanitize=${SANITIZE}")
endif()
foreach(kind find-package pkg-config)
  run("configuring the ${kind} host" ${CMAKE_COMMAND} -S ${here}/${kind} -B ${WORK}/${kind} ${search}
    "-DCMAKE_CXX_FLAGS=${flags}")
  run("building the ${kind} host" ${CMAKE_COMMAND} --build ${WORK}/${kind})
  run("running the ${kind} host" ${WORK}/${kind}/host)
  string(FIND "${last_output}" "installed plug-in " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the ${kind} host said: ${last_output}")
  endif()
  # The plug-in it loaded is the installed one, not the build's.
  string(REGEX MATCH "installed plug-in ([^\n]*) loaded" _ "${last_output}")
  file(REAL_PATH ${CMAKE_MATCH_1} loaded)
  file(REAL_PATH ${PREFIX}/lib/libortolan.so expected)
  if(NOT loaded STREQUAL expected)
    message(FATAL_ERROR "the ${kind} host loaded ${loaded}, not ${expected}")
  endif()
  message(STATUS "${kind} host: ${last_output}")
endforeach()
file(REMOVE_RECURSE ${WORK})
