varbo_fuzz_target(fuzz_p2p_yamux
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_yamux.cpp
  LIBS varbo_p2p)
