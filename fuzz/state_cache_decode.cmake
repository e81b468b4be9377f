varbo_fuzz_target(state_cache_decode
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/state_cache_decode_fuzz.cpp
  LIBS varbo_transactions)
