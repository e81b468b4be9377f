varbo_fuzz_target(protocol_peer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_peer.cpp ${PROJECT_SOURCE_DIR}/tests/unit/protocol/memory_ledger.cpp
  LIBS varbo_protocol PkgConfig::SODIUM)
target_include_directories(protocol_peer PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/protocol)
