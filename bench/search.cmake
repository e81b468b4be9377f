find_package(ICU REQUIRED COMPONENTS uc i18n)
varbo_bench(search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp
  LIBS varbo_search varbo_logger ICU::i18n ICU::uc)
# The literal scoring the index is measured against lives with the tests.
target_include_directories(search_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/search)
