# The spreadsheet listener's program log and post manager under load.
if(TARGET TabrixApp)
  add_executable(tabrix_bench ${CMAKE_CURRENT_LIST_DIR}/tabrix_bench.cpp)
  target_link_libraries(tabrix_bench PRIVATE TabrixApp Threads::Threads)
endif()
