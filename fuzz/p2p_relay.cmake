varbo_fuzz_target(fuzz_p2p_relay
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_relay.cpp
  LIBS varbo_p2p)
