varbo_fuzz_target(fuzz_p2p_quic
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_quic.cpp
  LIBS varbo_p2p)
