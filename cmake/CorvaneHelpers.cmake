# corvane_library(<name> SOURCES ... DEPS ...)
# A static library whose headers sit beside its sources and are included as
# "<name>/...", so src/ is the include root.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvane_test(<name> SOURCES ... DEPS ...)
# One GoogleTest executable; each test case is registered with ctest.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(CORVANE_PCH)
    # Every test source includes the test framework and most the JSON
    # library: parsed once per program instead of once per source.
    target_precompile_headers(${name} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>
      <map> <optional> <string> <string_view> <vector>)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
