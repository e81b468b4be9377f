# The ledger on a 100,000-transaction workload: loads, one edit, an early insertion, memory.
varbo_bench(ledger_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ledger_bench.cpp
  LIBS varbo_transactions PkgConfig::SODIUM OpenSSL::Crypto)
target_include_directories(ledger_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/transactions)
