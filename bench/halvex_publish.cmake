# Publish throughput of a HalvexApi sender: plain, aggregated and compressed,
# beside the floor of sending the same datagrams on the same socket.
if(TARGET HalvexApiInternal)
  add_executable(halvex_publish_bench ${CMAKE_CURRENT_LIST_DIR}/halvex_publish_bench.cpp)
  target_link_libraries(halvex_publish_bench PRIVATE HalvexApiInternal)
endif()
