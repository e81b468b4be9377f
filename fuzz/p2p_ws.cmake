varbo_fuzz_target(fuzz_p2p_ws
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_ws.cpp
  LIBS varbo_p2p)
