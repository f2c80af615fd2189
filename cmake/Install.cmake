# What `cmake --install` lays out and CPack packs: the plug-in, its headers,
# the tools, a CMake package config, a pkg-config file, man pages, the
# service units with their user, the agent's configuration and the logs'
# rotation.
include(CMakePackageConfigHelpers)

set(ORTOLAN_DOC_DIR share/doc/ortolan)
# The file names match the ortolan target's.
if(WIN32)
  # A host loads the DLL from beside its programs; it links nothing.
  set(ORTOLAN_PLUGIN_DIR bin)
  set(ORTOLAN_PLUGIN_FILE ortolan.dll)
else()
  set(ORTOLAN_PLUGIN_DIR lib)
  set(ORTOLAN_PLUGIN_FILE libortolan.so)
endif()

install(TARGETS ortolan LIBRARY DESTINATION lib RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(DIRECTORY include/iptv DESTINATION include FILES_MATCHING PATTERN "*.h")
get_property(ortolan_tools GLOBAL PROPERTY ORTOLAN_TOOLS)
install(TARGETS ${ortolan_tools} RUNTIME DESTINATION bin)
install(FILES LICENSE README.md DESTINATION ${ORTOLAN_DOC_DIR})
# Where Debian looks for a package's licence.
install(FILES LICENSE DESTINATION ${ORTOLAN_DOC_DIR} RENAME copyright)
if(NOT WIN32)
  # The services, their user and their logs' rotation. Nothing is enabled
  # at install: what an agent serves is the site's, in /etc/ortolan/agent.toml.
  install(FILES packaging/ortolan-agent.service packaging/ortolan-master.service DESTINATION lib/systemd/system)
  install(FILES packaging/ortolan.sysusers DESTINATION lib/sysusers.d RENAME ortolan.conf)
  # The configuration goes into the system's /etc for the prefix /usr (the
  # package), else into PREFIX/etc, decided when installing, as the prefix
  # may change then.
  set(ORTOLAN_ETC_FILES
    "${PROJECT_SOURCE_DIR}/packaging/agent.toml|ortolan|agent.toml"
    "${PROJECT_SOURCE_DIR}/packaging/ortolan.logrotate|logrotate.d|ortolan")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"/usr/?$\")
      get_filename_component(etc \"\${CMAKE_INSTALL_PREFIX}/../etc\" ABSOLUTE)
    else()
      set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    foreach(entry ${ORTOLAN_ETC_FILES})
      string(REPLACE \"|\" \";\" parts \"\${entry}\")
      list(GET parts 0 from)
      list(GET parts 1 folder)
      list(GET parts 2 name)
      file(INSTALL DESTINATION \"\${etc}/\${folder}\" TYPE FILE RENAME \"\${name}\" FILES \"\${from}\")
    endforeach()
  ")
endif()

# find_package(Ortolan): Ortolan::headers and ORTOLAN_PLUGIN_PATH, both
# relative to wherever the prefix ends up.
configure_package_config_file(packaging/OrtolanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/OrtolanConfig.cmake
  INSTALL_DESTINATION lib/cmake/Ortolan
  PATH_VARS ORTOLAN_PLUGIN_DIR)
# The headers are plain declarations: any later 1.x host builds against them.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/OrtolanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/packaging/OrtolanConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/OrtolanConfigVersion.cmake
  DESTINATION lib/cmake/Ortolan)

configure_file(packaging/ortolan.pc.in ${PROJECT_BINARY_DIR}/packaging/ortolan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/ortolan.pc DESTINATION lib/pkgconfig)

# Man pages from the tools' own --help and --version, when help2man is there
# and the tools run on this machine.
find_program(ORTOLAN_HELP2MAN help2man)
if(ORTOLAN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(man_name_ortolan-agent "serve programs to the Ortolan plug-in")
  set(man_name_ortolan-master "take the Ortolan plug-in's notices of missing agents")
  set(man_name_ortolan-host "load the Ortolan plug-in and check its receivers' flows")
  set(man_pages "")
  foreach(tool ${ortolan_tools})
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ORTOLAN_HELP2MAN} -DTOOL=$<TARGET_FILE:${tool}>
        -DPAGE=${page} "-DNAME=${man_name_${tool}}" -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      COMMENT "Man page of ${tool}"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(ortolan_man_pages ALL DEPENDS ${man_pages})
  # A tool help2man could not read has no page.
  install(FILES ${man_pages} DESTINATION share/man/man1 OPTIONAL)
elseif(NOT ORTOLAN_HELP2MAN)
  message(STATUS "help2man not found: no man pages")
endif()

if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ortolan)
  set(CPACK_PACKAGE_VENDOR "the Ortolan authors")
  set(CPACK_PACKAGE_CONTACT "the Ortolan authors <ortolan@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live-source plug-in for a streaming server, with its agent, master and test host")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # ortolan_1.0.0_amd64.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(CPACK_STRIP_FILES ON)
  # The services' user at install, the units' reload, the configuration kept
  # as conffiles; ldconfig as CPack's own scripts would run it.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # postinst makes the user with it; added to what dpkg-shlibdeps finds.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  include(CPack)
endif()
