varbo_fuzz_target(fuzz_p2p_handshake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_handshake.cpp
  LIBS varbo_p2p)
