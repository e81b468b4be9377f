varbo_fuzz_target(fuzz_p2p_multiaddr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_multiaddr.cpp
  LIBS varbo_p2p)
