# The shared-memory transport between two processes: record round trip and
# records per second with 1 and 32 connections on one receiver thread,
# beside a futex ping-pong between two processes. Its two ends are the test
# owners of the transport's connections (tests/support/sharedmem_peers.h).
if(TARGET MirelApiInternal AND EXISTS ${PROJECT_SOURCE_DIR}/mirelapi/sharedmem/ring.cpp)
  add_executable(mirel_sm_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_sm_bench.cpp)
  target_include_directories(mirel_sm_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(mirel_sm_bench PRIVATE MirelApiInternal Threads::Threads)
endif()
