# Headers that most sources of a library include, precompiled once per
# library when CORVANE_PCH is on (see corvane_library's PCH argument).
set(CORVANE_PCH_STD
    <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional> <span>
    <sstream> <string> <string_view> <system_error> <unordered_map> <utility> <variant> <vector>)
set(CORVANE_PCH_COMMON ${CORVANE_PCH_STD} <tl/expected.hpp> <fmt/format.h> <nlohmann/json.hpp>)
# The coroutine and executor core of Boost.Asio, which most network-facing
# headers declare their operations with (Beast stays in its own sources).
set(CORVANE_PCH_ASIO
    <boost/system/error_code.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/co_spawn.hpp>)

# corvane_optimize_sanitized(<target>)
# The tests spend most of their time in the engine, core, store, query,
# factory and compression libraries, and the long-running model and chain
# tests in a few test programs: in a sanitizer Debug tree (otherwise at -O0)
# these are compiled at -O1, still with every sanitizer, so the tests finish
# in bounded time while the rest compiles quickly.
function(corvane_optimize_sanitized name)
  if(CORVANE_SANITIZE OR CORVANE_FUZZ)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O1>)
  endif()
endfunction()

# corvane_unity(<target> [<source>...])
# With CORVANE_UNITY, compiles the target's sources in batches of
# CORVANE_UNITY_BATCH, except the given ones, whose file-local helpers share a
# name with another source's and are compiled on their own.
function(corvane_unity name)
  if(CORVANE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns of a class with linkage holding a member whose type is
      # file-local, unless that type is defined in the file being compiled:
      # such a class in a header would differ between the files including
      # it. A batch includes each source, so each counts as a header, and
      # g++ 12 gives every coroutine frame the linkage of its function:
      # the frame of any coroutine that keeps a lambda, or a type of the
      # anonymous namespace, across a suspension is then reported, though
      # each source is still compiled exactly once (GCC bug 101118: the
      # frame type takes the coroutine's linkage; with no link-time
      # optimisation no two frames are ever merged). Compiled on its own,
      # every source stays clean of the warning.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    if(ARGN)
      set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# corvane_library(<name> SOURCES ... DEPS ... [PCH <header>... | PCH_FROM <library>] [OPTIMIZE]
#                 [UNITY] [UNITY_SKIP <source>...])
# A static library whose headers sit beside its sources and are included as
# "<name>/...", so src/ is the include root. With CORVANE_PCH, PCH names the
# headers to precompile for its sources, or PCH_FROM reuses another library's
# precompiled header (both libraries must have the same compile flags).
# OPTIMIZE: see corvane_optimize_sanitized. UNITY, UNITY_SKIP: see corvane_unity.
function(corvane_library name)
  cmake_parse_arguments(ARG "OPTIMIZE;UNITY" "PCH_FROM" "SOURCES;DEPS;PCH;UNITY_SKIP" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(CORVANE_FUZZ)
    # The libraries are what the fuzz targets explore, so they carry the
    # fuzzer's coverage instrumentation; tests and benchmarks do not need it.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(ARG_OPTIMIZE)
    corvane_optimize_sanitized(${name})
  endif()
  if(CORVANE_PCH)
    if(ARG_PCH_FROM)
      target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
    elseif(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
  endif()
  if(ARG_UNITY)
    corvane_unity(${name} ${ARG_UNITY_SKIP})
  endif()
endfunction()

# corvane_test(<name> SOURCES ... DEPS ... [PCH <header>...] [UNITY] [UNITY_SKIP <source>...] [OPTIMIZE]
#              [NO_DISCOVER])
# One GoogleTest executable; each test case is registered with ctest, unless
# NO_DISCOVER: the caller then registers the runs itself (cases that share a
# costly fixture run in one process).
# In a sanitizer tree CORVANE_SANITIZED is defined. With CORVANE_PCH the test
# framework, the JSON library and the PCH headers are precompiled once per
# program. UNITY lets CORVANE_UNITY compile the
# sources in batches of CORVANE_UNITY_BATCH; UNITY_SKIP names the sources
# whose file-local helpers share a name with another source's, which are
# compiled on their own. OPTIMIZE: see corvane_optimize_sanitized.
function(corvane_test name)
  cmake_parse_arguments(ARG "UNITY;OPTIMIZE;NO_DISCOVER" "" "SOURCES;DEPS;PCH;UNITY_SKIP" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(CORVANE_SANITIZE OR CORVANE_FUZZ)
    # Tests that size their long runs down under the sanitizers ask for this
    # (clang, unlike g++, does not name the address sanitizer in a macro).
    target_compile_definitions(${name} PRIVATE CORVANE_SANITIZED)
  endif()
  if(ARG_OPTIMIZE)
    corvane_optimize_sanitized(${name})
  endif()
  if(CORVANE_PCH)
    target_precompile_headers(${name} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> ${CORVANE_PCH_COMMON} ${ARG_PCH})
  endif()
  if(ARG_UNITY)
    corvane_unity(${name} ${ARG_UNITY_SKIP})
  endif()
  if(NOT ARG_NO_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
