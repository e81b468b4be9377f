varbo_fuzz_target(import_table
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/import_table_fuzz.cpp
  LIBS varbo_import)
