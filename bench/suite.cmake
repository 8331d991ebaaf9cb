# The side-by-side suite run by scripts/bench.sh: this project's TCP and bus
# scenarios, their ZeroMQ peers and the raw socket floors, and the program
# that prints the table of one run.
add_executable(bench_table ${CMAKE_CURRENT_LIST_DIR}/bench_table.cpp)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
endif()
if(ZMQ_FOUND)
  add_executable(peers_tcp_bench ${CMAKE_CURRENT_LIST_DIR}/peers_tcp_bench.cpp)
  target_link_libraries(peers_tcp_bench PRIVATE PkgConfig::ZMQ Threads::Threads)
  add_executable(peers_bus_bench ${CMAKE_CURRENT_LIST_DIR}/peers_bus_bench.cpp)
  target_link_libraries(peers_bus_bench PRIVATE PkgConfig::ZMQ Threads::Threads)
else()
  message(STATUS "libzmq not found: the ZeroMQ peers of the benchmarks are not built")
endif()

# This project's scenarios: MirelApi through its public header only; the bus
# through its public header, its sender and its receive-path drop hook. Each
# is built once the code it drives is in the tree; scripts/bench.sh marks a
# scenario whose program is missing as not built yet.
if(TARGET MirelApi AND EXISTS ${PROJECT_SOURCE_DIR}/mirelapi/listener/listener_factory.cpp)
  add_executable(mirel_tcp_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_tcp_bench.cpp)
  target_link_libraries(mirel_tcp_bench PRIVATE MirelApi Threads::Threads)
  target_include_directories(mirel_tcp_bench PRIVATE ${PROJECT_SOURCE_DIR}/examples/consumer)
endif()
if(TARGET HalvexApiInternal AND EXISTS ${PROJECT_SOURCE_DIR}/halvexapi/src/drop_hook.h
   AND EXISTS ${PROJECT_SOURCE_DIR}/halvexapi/src/receiver_factory.cpp)
  add_executable(halvex_bus_bench ${CMAKE_CURRENT_LIST_DIR}/halvex_bus_bench.cpp)
  target_link_libraries(halvex_bus_bench PRIVATE HalvexApiInternal Threads::Threads)
endif()
