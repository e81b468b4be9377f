# Two real headless nodes: a large catalogue reaching a freshly joined computer.
if(TARGET varbo)
  varbo_bench(initial_sync_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/initial_sync_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/process.cpp
    LIBS varbo_transactions varbo_control)
  target_include_directories(initial_sync_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(initial_sync_bench PRIVATE VARBO_BINARY="$<TARGET_FILE:varbo>")
  add_dependencies(initial_sync_bench varbo)
endif()
