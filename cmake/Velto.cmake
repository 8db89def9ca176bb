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

# Helpers that start a program with a WebKit window (velto_test_desktop starts window
# programs, the others build on it). A test that links one is a page test.
set(VELTO_WINDOW_HELPERS velto_test_desktop velto_page_harness velto_page_driver
  velto_acceptance_stage)
list(JOIN VELTO_WINDOW_HELPERS "|" VELTO_WINDOW_HELPERS_REGEX)

# The labels of the tests that face the network and hostile input (peers, relays, servers, the
# bytes they send), and one target that builds just their programs: CI runs them in the
# AddressSanitizer build without building everything else there. Page tests are not among them.
set(VELTO_HOSTILE_INPUT_LABELS proto session codec relay relayd peer account signin app)
add_custom_target(hostile_input_tests)

# velto_test(MODULE NAME SOURCES ... LIBS ... [TIMEOUT s] [SERIAL] [GNOME_DESKTOP]
# [GNOME_MONITORS "WxH WxH..."]): one
# GoogleTest program whose cases run as separate CTest tests labelled with the module, and with
# `page` when it starts a window program. With GNOME_DESKTOP each case runs in a test desktop of
# its own that also has the headless GNOME Wayland desktop and its portals
# (tests/support/on-gnome-desktop), with the virtual monitors GNOME_MONITORS names (side by side)
# instead of one 1280x800.
#
# Page tests are disabled in sanitizer builds. JavaScriptCore is not built with a sanitizer:
# under ThreadSanitizer its collector waits forever for a thread-suspend handshake the
# sanitizer's signal handling swallows, and under UBSan its VM's destructor fails the vptr
# check; either way the test hangs or dies in code that is not ours.
function(velto_test module name)
  cmake_parse_arguments(T "SERIAL;GNOME_DESKTOP" "TIMEOUT;GNOME_MONITORS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(window_helpers ${T_LIBS})
  list(FILTER window_helpers INCLUDE REGEX "^(${VELTO_WINDOW_HELPERS_REGEX})$")
  set(props LABELS ${module} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_GNOME_DESKTOP)
    # Read by the discovery when it is set up, so before it.
    set(monitors)
    if(T_GNOME_MONITORS)
      set(monitors env "VELTO_DESKTOP_GNOME_MONITORS=${T_GNOME_MONITORS}")
    endif()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      ${monitors} ${PROJECT_SOURCE_DIR}/tests/support/on-gnome-desktop)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  if(NOT window_helpers AND module IN_LIST VELTO_HOSTILE_INPUT_LABELS)
    add_dependencies(hostile_input_tests ${name})
  endif()
  if(window_helpers)
    # The cases are only known once CTest has listed them, so the second label (a list,
    # which the discovery's PROPERTIES cannot carry) is set by a script CTest reads after
    # the list, from the variable the discovery fills.
    set(page_props "LABELS \"${module};page\"")
    if(VELTO_SANITIZE OR VELTO_TSAN)
      string(APPEND page_props " DISABLED TRUE")
      set_property(GLOBAL APPEND PROPERTY VELTO_DISABLED_PAGE_TESTS ${name})
    endif()
    set(page_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_page.cmake")
    file(WRITE "${page_script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${page_props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${page_script}")
  endif()
endfunction()

# velto_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program.
function(velto_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

