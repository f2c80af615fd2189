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
    lib/systemd/system/ortolan-agent.service lib/systemd/system/ortolan-master.service lib/sysusers.d/ortolan.conf)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
  endif()
endforeach()
# The configuration: /etc for the prefix /usr, else PREFIX/etc.
if(PREFIX MATCHES "^/usr/?$")
  set(etc /etc)
else()
  set(etc ${PREFIX}/etc)
endif()
foreach(file ${etc}/ortolan/agent.toml ${etc}/logrotate.d/ortolan)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed tools play a program together, the host with no --plugin:
# it finds the installed plug-in by itself.
string(RANDOM LENGTH 4 ALPHABET abcdefghijklmnopqrstuvwxyz pid)
file(MAKE_DIRECTORY ${WORK}/pipes)
set(ENV{ORTOLAN_PIPE_DIR} ${WORK}/pipes)
set(ENV{ORTOLAN_LOG_FILE} ${WORK}/tools.log)
execute_process(
  COMMAND sh -c "\"$1/bin/ortolan-agent\" --program $2-1 --duration 8 > \"$3/agent.out\" & agent=$!
    for i in $(seq 50); do grep -q '^ready$' \"$3/agent.out\" && break; sleep 0.1; done
    \"$1/bin/ortolan-host\" --program $2-1 --duration 2; host=$?
    kill $agent; wait $agent; exit $host" sh ${PREFIX} ${pid} ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
unset(ENV{ORTOLAN_PIPE_DIR})
unset(ENV{ORTOLAN_LOG_FILE})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed ortolan-host did not play with no --plugin (${status}):\n${out}\n${err}")
endif()
string(REGEX MATCH "\n${pid}-1 +1 +0 " played "${out}")
if(NOT played)
  message(FATAL_ERROR "the installed ortolan-host's table lacks a passing row ${pid}-1:\n${out}")
endif()
message(STATUS "installed tools played ${pid}-1 with the default plug-in")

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
