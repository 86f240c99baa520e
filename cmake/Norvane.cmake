# Build conventions shared by every module.
#
# A module folder holds one library target named after its path with '/'
# and '-' turned into '_' (core/token -> core_token) and at most one
# GoogleTest binary named <target>_tests.
#
# Include paths: a module sees its own folder and the folders of the
# libraries it links, never the whole tree. Each library publishes an
# include view (build/include-views/<target>) holding one link, named by
# the module's path, to its folder; "#include "core/token/codec/tlv.h""
# then resolves only for code that links core_token_codec. The layering
# test (cmake/check_layers.py) checks the direction of what is allowed.

# Warnings fail the build only where asked (./build.sh asks in every
# configuration it runs): a packager's compiler may hold other opinions.
set(NORVANE_WARNINGS -Wall -Wextra)
if(NORVANE_WERROR)
  list(APPEND NORVANE_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports std::string appends it has inlined as overlapping
# copies (a known false positive of -Wrestrict); keep it from failing
# optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NORVANE_WARNINGS -Wno-restrict)
endif()

if(NORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The ThreadSanitizer build is optimised a little for speed; GCC then
  # reports optional<> members as maybe uninitialised (a false positive).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND NORVANE_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

function(norvane_add_module_dirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# norvane_library(<target> [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(norvane_library target)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_SHARED)
    add_library(${target} SHARED ${A_SOURCES})
  else()
    add_library(${target} STATIC ${A_SOURCES})
  endif()
  target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
  norvane_include_view(${target} PUBLIC)
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# norvane_interface_library(<target> [LIBS ...]): headers only (test support).
function(norvane_interface_library target)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_library(${target} INTERFACE)
  norvane_include_view(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${A_LIBS})
endfunction()

# Publishes the current folder under its path from the source root.
function(norvane_include_view target scope)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(view ${CMAKE_BINARY_DIR}/include-views/${target})
  get_filename_component(parent ${view}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${view}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${view}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${view})
endfunction()

# norvane_program(<name> SOURCES ... LIBS ...): a program of the system,
# built next to the others in the build root.
function(norvane_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# norvane_tests(<target> SOURCES ... LIBS ... [PCSC] [DISPLAY] [LOCK <name>]
#               [PREFIX <text>] [FILTER <gtest filter>])
# PCSC marks tests that use the rig's readers: they never run at the same
# time as each other. LOCK <name> keeps tests without PCSC from running
# beside others that hold the same lock (pcsc: beside the rig's tests).
# DISPLAY marks window tests: they run with the dialog script's main (wx
# started once) on the display ./build.sh starts, and carry the label
# "display". PREFIX goes before each test's name, for binaries that run the
# same cases as another; FILTER picks the cases to run.
function(norvane_tests target)
  if(NOT NORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "PCSC;DISPLAY" "PREFIX;FILTER;LOCK" "SOURCES;LIBS" ${ARGN})
  if(A_DISPLAY)
    add_executable(${target} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/testing/dialog-script/display_test_main.cpp)
    set(main_lib testing_dialog_script)
  else()
    add_executable(${target} ${A_SOURCES})
    set(main_lib GTest::gtest_main)
  endif()
  target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    NORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock ${main_lib})
  set(props TIMEOUT 300)
  if(A_PCSC)
    list(APPEND props RESOURCE_LOCK pcsc LABELS pcsc)
  elseif(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  if(A_DISPLAY)
    list(APPEND props LABELS display ENVIRONMENT
         "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/dialog-script/lsan.supp:print_suppressions=0")
  endif()
  set(filter)
  if(A_FILTER)
    set(filter TEST_FILTER "${A_FILTER}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}" ${filter}
                       PROPERTIES ${props})
endfunction()

# norvane_bench(<target> SOURCES ... LIBS ...)
function(norvane_bench target)
  if(NOT NORVANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# norvane_fuzz(<target> SOURCES ... LIBS ...): libFuzzer target, clang only;
# the target fuzz_targets builds them all (and only what they need).
function(norvane_fuzz target)
  if(NOT NORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${target})
endfunction()

# norvane_shots(<target> SOURCES ... LIBS ...): a program that writes
# pictures of windows into $NORVANE_SHOTS_DIR (./build.sh shots runs every
# program in <build>/shots).
function(norvane_shots target)
  if(NOT NORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  norvane_tests(${target} DISPLAY SOURCES ${A_SOURCES} LIBS ${A_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shots)
endfunction()
