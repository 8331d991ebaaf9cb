# The bus-mode listener: notifyBusData, and envelopeBusData with
# sendEnvelopedBusData, from one listener to 1 and to 4 bus clients, beside a
# plain HalvexApi sender publishing to as many plain receivers.
if(TARGET MirelApiInternal AND EXISTS ${PROJECT_SOURCE_DIR}/mirelapi/listener/listener_bus.cpp)
  add_executable(mirel_bus_listener_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_bus_listener_bench.cpp)
  target_include_directories(mirel_bus_listener_bench PRIVATE ${PROJECT_SOURCE_DIR}/examples/consumer)
  target_link_libraries(mirel_bus_listener_bench PRIVATE MirelApiInternal Threads::Threads)
endif()
