# netmodel: reads model files back (info, plot, render, compare).
add_executable(netmodel ${CMAKE_SOURCE_DIR}/tools/netmodel.cpp)
target_link_libraries(netmodel PRIVATE nettrainer_plot nettrainer_messages nettrainer_platform nettrainer_core wavgen)
set_target_properties(netmodel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NETTRAINER_BIN_DIR})
if(WIN32)
  target_sources(netmodel PRIVATE ${CMAKE_SOURCE_DIR}/app/nettrainer.rc)
endif()
target_compile_definitions(netmodel PRIVATE NETTRAINER_VERSION="${PROJECT_VERSION}")
