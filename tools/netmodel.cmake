# netmodel: reads model files back (info, plot, render, compare) and trains
# whole libraries (batch, report).
add_executable(netmodel ${CMAKE_SOURCE_DIR}/tools/netmodel.cpp
  ${CMAKE_SOURCE_DIR}/tools/batch.cpp
  ${CMAKE_SOURCE_DIR}/tools/batch_record.cpp
  ${CMAKE_SOURCE_DIR}/tools/report.cpp
  ${CMAKE_SOURCE_DIR}/tools/spectrum.cpp
  ${CMAKE_SOURCE_DIR}/tools/file_safety.cpp)
find_package(Threads REQUIRED)
target_link_libraries(netmodel PRIVATE nettrainer_plot nettrainer_core wavgen Threads::Threads)
set_target_properties(netmodel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NETTRAINER_BIN_DIR})
