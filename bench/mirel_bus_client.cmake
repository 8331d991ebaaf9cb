# The bus client: 10023 messages delivered to 1 and to 100 subscriptions of
# one group of a MirelApi object, beside a plain HalvexApi receiver of the
# same messages.
if(TARGET MirelApiInternal AND EXISTS ${PROJECT_SOURCE_DIR}/mirelapi/client/api_bus.cpp)
  add_executable(mirel_bus_client_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_bus_client_bench.cpp)
  target_include_directories(mirel_bus_client_bench PRIVATE ${PROJECT_SOURCE_DIR}/examples/consumer)
  target_link_libraries(mirel_bus_client_bench PRIVATE MirelApiInternal Threads::Threads)
endif()
