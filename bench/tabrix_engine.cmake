# The spreadsheet engine's update path on the stand-in host.
if(TARGET TabrixEngine)
  add_executable(tabrix_engine_bench ${CMAKE_CURRENT_LIST_DIR}/tabrix_engine_bench.cpp)
  target_link_libraries(tabrix_engine_bench PRIVATE TabrixEngine Threads::Threads)
endif()
