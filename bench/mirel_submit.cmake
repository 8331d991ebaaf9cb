# The submit round trip through shared memory and through TCP on 127.0.0.1
# in one run, through MirelApi's public header only.
if(TARGET MirelApi AND EXISTS ${PROJECT_SOURCE_DIR}/mirelapi/sharedmem/api_instance_sm.cpp)
  add_executable(mirel_submit_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_submit_bench.cpp)
  # Its event managers start from the examples' empty one.
  target_include_directories(mirel_submit_bench PRIVATE ${PROJECT_SOURCE_DIR}/examples/consumer)
  target_link_libraries(mirel_submit_bench PRIVATE MirelApi Threads::Threads)
endif()
