varbo_bench(p2p_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_bench.cpp
  LIBS varbo_p2p PkgConfig::SODIUM OpenSSL::Crypto)
target_include_directories(p2p_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(p2p_bench PRIVATE VARBO_INTEROP_DIR="${PROJECT_SOURCE_DIR}/tests/interop")
