include(GoogleTest)

# velto_module(NAME SOURCES ... DEPS ...): the static library of one module,
# named velto_<NAME>, its headers included as "<NAME>/file.hpp".
function(velto_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${M_SOURCES})
  target_include_directories(velto_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(velto_${name} PUBLIC ${M_DEPS})
endfunction()

# The Boost.Asio headers, precompiled once for the whole build: Asio translation
# units are slow to compile without them, and at about 200 MB a copy one per
# target filled the disk. A PCH is only used where it was built with the same
# flags, so this target carries nothing but the project-wide options and Boost's
# include path; a target whose own flags would make GCC reject it fails loudly
# (CMake adds -Winvalid-pch, and -Werror makes that an error).
add_library(velto_asio_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/asio_headers.cpp)
target_link_libraries(velto_asio_headers PRIVATE Boost::headers)
target_precompile_headers(velto_asio_headers PRIVATE
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# velto_asio_pch(TARGET): compile TARGET with the shared Asio precompiled header.
function(velto_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM velto_asio_headers)
endfunction()

# velto_test(MODULE NAME SOURCES ... LIBS ... [TIMEOUT s] [SERIAL]): one GoogleTest
# program whose cases run as separate CTest tests labelled with the module.
function(velto_test module name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(props LABELS ${module} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# velto_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program.
function(velto_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
