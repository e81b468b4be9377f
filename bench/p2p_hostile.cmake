varbo_bench(p2p_hostile_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_hostile_bench.cpp
  LIBS varbo_p2p)
