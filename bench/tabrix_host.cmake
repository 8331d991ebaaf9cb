# The spreadsheet engine's block reads and write-to-cache time on a real
# LibreOffice Calc and on the stand-in host (built with the Calc host).
if(TARGET TabrixCalcHost)
  add_executable(tabrix_host_bench ${CMAKE_CURRENT_LIST_DIR}/tabrix_host_bench.cpp)
  target_include_directories(tabrix_host_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(tabrix_host_bench PRIVATE TabrixCalcHost Threads::Threads)
endif()
# The engine's update path on a real LibreOffice Calc.
if(TARGET TabrixCalcHost)
  add_executable(tabrix_calc_engine_bench ${CMAKE_CURRENT_LIST_DIR}/tabrix_calc_engine_bench.cpp)
  target_include_directories(tabrix_calc_engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(tabrix_calc_engine_bench PRIVATE TabrixCalcHost Threads::Threads)
endif()
