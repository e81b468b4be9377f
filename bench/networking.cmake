varbo_bench(pass_lock_wait
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pass_lock_wait.cpp
  LIBS varbo_networking)
