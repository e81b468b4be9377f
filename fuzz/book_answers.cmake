varbo_fuzz_target(book_answers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/book_answers_fuzz.cpp
  LIBS varbo_isbn_lookup)
