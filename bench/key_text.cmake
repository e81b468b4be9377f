varbo_bench(key_text_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_text_bench.cpp
  LIBS varbo_settings)
