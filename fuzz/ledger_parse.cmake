varbo_fuzz_target(ledger_parse
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ledger_parse_fuzz.cpp
  LIBS varbo_transactions)
