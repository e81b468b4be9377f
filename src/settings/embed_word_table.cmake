# cmake -DINPUT=<word list> -DOUTPUT=<source> -P embed_word_table.cmake
# Turns the one-word-a-line table into a constant array, so the words are the program's own
# constant data and need no reading or building at run time.
file(STRINGS "${INPUT}" words)
list(LENGTH words count)
if(NOT count EQUAL 65536)
  message(FATAL_ERROR "${INPUT} has ${count} words, not 65536")
endif()
list(JOIN words "\",\n\"" body)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from data/word-table.txt; do not edit.\n"
  "#include \"settings/word_table.h\"\n\n"
  "namespace varbo {\n\n"
  "const char WORD_TABLE[WORD_TABLE_SIZE][WORD_TABLE_ENTRY_BYTES] = {\n\"${body}\"\n};\n\n"
  "}  // namespace varbo\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
