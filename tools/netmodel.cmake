# netmodel: reads model files back (info, plot, render, compare) and trains
# whole libraries (batch, report). The batch and its report are a library of
# their own so the tests can call them directly.
add_library(netmodel_batch STATIC
  ${CMAKE_SOURCE_DIR}/tools/batch.cpp
  ${CMAKE_SOURCE_DIR}/tools/batch_record.cpp
  ${CMAKE_SOURCE_DIR}/tools/command_files.cpp
  ${CMAKE_SOURCE_DIR}/tools/report.cpp
  ${CMAKE_SOURCE_DIR}/tools/spectrum.cpp
  ${CMAKE_SOURCE_DIR}/tools/listen.cpp)
target_link_libraries(netmodel_batch PUBLIC nettrainer_messages nettrainer_files nettrainer_core wavgen Threads::Threads)

add_executable(netmodel ${CMAKE_SOURCE_DIR}/tools/netmodel.cpp)
target_link_libraries(netmodel PRIVATE netmodel_batch nettrainer_plot nettrainer_messages nettrainer_files nettrainer_core wavgen)
set_target_properties(netmodel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NETTRAINER_BIN_DIR})
if(WIN32)
  target_sources(netmodel PRIVATE ${CMAKE_SOURCE_DIR}/app/nettrainer.rc)
endif()
target_compile_definitions(netmodel PRIVATE NETTRAINER_VERSION="${PROJECT_VERSION}")
