varbo_fuzz_target(fuzz_p2p_keys
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_keys.cpp
  LIBS varbo_p2p)
