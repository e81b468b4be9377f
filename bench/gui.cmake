# The window on a large catalogue under a display: GUI-thread stalls and the first books shown.
if(TARGET varbo_gui_binding)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  varbo_bench(gui_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/process.cpp
    LIBS varbo_gui_binding Qt6::Widgets Qt6::Test)
  target_include_directories(gui_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  # Names in the stacks GUI_BENCH_STACKS prints.
  set_target_properties(gui_bench PROPERTIES ENABLE_EXPORTS ON)
endif()
