# End-to-end delivery of the HalvexApi bus: a real sender and a real receiver
# on the loopback interface, with and without datagrams dropped on the
# receive path, beside raw UDP multicast measured in the same run.
if(TARGET HalvexApiInternal)
  add_executable(halvex_receive_bench ${CMAKE_CURRENT_LIST_DIR}/halvex_receive_bench.cpp)
  target_link_libraries(halvex_receive_bench PRIVATE HalvexApiInternal)
endif()
