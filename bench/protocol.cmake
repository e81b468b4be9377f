varbo_bench(protocol_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.cpp
  LIBS varbo_protocol varbo_transactions PkgConfig::SODIUM)
varbo_bench(exchange_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exchange_memory.cpp
  LIBS varbo_protocol varbo_transactions PkgConfig::SODIUM)
