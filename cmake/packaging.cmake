# Install rules and the two release packages, one per platform:
#   Linux (preset release):         a .deb   (cpack -G DEB)
#   Windows (preset windows-cross): a .zip   (cpack -G ZIP)
# `./dev package` builds the target package_files and runs cpack for both.

# cpack installs only what package_files built, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(NETTRAINER_EXAMPLE_NAMES sine triangle saw square pulse organ bell formant)
set(NETTRAINER_EXAMPLE_FILES)
foreach(name ${NETTRAINER_EXAMPLE_NAMES})
  list(APPEND NETTRAINER_EXAMPLE_FILES ${NETTRAINER_BIN_DIR}/${name}.wav)
endforeach()

add_custom_target(package_files)
add_dependencies(package_files nettrainer netmodel)
if(TARGET example_waveforms)
  add_dependencies(package_files example_waveforms)
else()
  # A cross build without an emulator can't run the generator.
  add_custom_command(TARGET package_files POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E echo "The example waveforms need Wine to be written (apt-get install wine wine64)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

set(CPACK_PACKAGE_NAME nettrainer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "nettrainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tiny neural network trainer for single-cycle waveforms")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  # One flat folder: the trainer lists the WAV files beside itself and saves
  # models there, so the zip unpacks into a folder that works as it is.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README-windows.txt.in ${CMAKE_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE WIN32)
  install(TARGETS nettrainer netmodel RUNTIME DESTINATION .)
  install(FILES ${NETTRAINER_EXAMPLE_FILES} ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME nettrainer-${PROJECT_VERSION}-windows-x64)
else()
  # The trainer itself goes to lib/nettrainer; bin/nettrainer is a launcher
  # that runs a copy of it in the user's own folder (see packaging/nettrainer.sh.in).
  configure_file(${CMAKE_SOURCE_DIR}/packaging/nettrainer.sh.in ${CMAKE_BINARY_DIR}/packaging/nettrainer @ONLY)
  install(TARGETS nettrainer RUNTIME DESTINATION lib/nettrainer)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/nettrainer DESTINATION bin)
  install(TARGETS netmodel RUNTIME DESTINATION bin)
  install(FILES ${NETTRAINER_EXAMPLE_FILES} DESTINATION share/nettrainer/examples)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/nettrainer)

  # Man pages, compressed as Debian keeps them.
  foreach(page netmodel nettrainer)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1.in ${CMAKE_BINARY_DIR}/packaging/${page}.1 @ONLY)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
      COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/${page}.1
      DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page}.1
      VERBATIM)
    add_custom_target(${page}_man_page DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
    add_dependencies(package_files ${page}_man_page)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz DESTINATION share/man/man1)
  endforeach()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(NETTRAINER_DEB_MAINTAINER "nettrainer maintainers <maintainers@nettrainer.invalid>"
    CACHE STRING "The Maintainer field of the .deb")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NETTRAINER_DEB_MAINTAINER})
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "nettrainer is a console tool that trains a small neural network to\n"
    "reproduce one single-cycle waveform and saves it as a model file that the\n"
    "synthesizer plug-in loads as an oscillator. netmodel checks, draws, renders\n"
    "and measures saved model files. Example waveforms are included.")
endif()

include(CPack)
