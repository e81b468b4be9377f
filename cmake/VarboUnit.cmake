# varbo_unit(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library per folder under src/; includes are spelled from src/ ("util/hex.h").
function(varbo_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(varbo_${name} STATIC ${U_SOURCES})
  target_include_directories(varbo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varbo_${name} PUBLIC ${U_PUBLIC_LIBS} PRIVATE ${U_PRIVATE_LIBS})
endfunction()

# varbo_test(NAME SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(varbo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VARBO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARBO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(env "")
  if(VARBO_TSAN_OPTIONS)
    set(env ENVIRONMENT "TSAN_OPTIONS=${VARBO_TSAN_OPTIONS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${T_LABELS}" ${env})
endfunction()

# Tests added with add_test (scripts, probes) get the ThreadSanitizer options varbo_test gives its own.
function(varbo_tsan_environment)
  if(VARBO_TSAN_OPTIONS)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=${VARBO_TSAN_OPTIONS}")
  endif()
endfunction()
