# Build helpers.
# Sources: every folder picks its sources with mv_folder_sources: all *.cpp and *.c below the
# folder, its subfolders by concern included, except subfolders with a CMakeLists.txt of their own
# (they build a library of their own). No folder lists its files by hand.
# Tests: A test folder calls mv_glob_tests(LIBS ...) and gets one executable per file:
#   *_test.cpp   -> label "unit"         (in-process, fast; also run under the sanitizers; the
#                                         target unit_tests builds them all and what they need)
#   *_itest.cpp  -> label "integration"  (real processes, sockets, the daemon)
#   *_ptest.cpp  -> label "peer"         (against mosquitto, openssl, sqlite3, xmllint)
# Tests that start the daemon name their file *_daemon_itest.cpp and hold the "ams-ports" lock.
# Test suites named *Inner run only inside a namespace their outer test creates (it starts the
# same program there with a filter): they are not listed as tests of their own.

function(mv_folder_sources var)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  file(GLOB_RECURSE own LIST_DIRECTORIES false CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  foreach(cm ${own})
    get_filename_component(sub ${cm} DIRECTORY)
    list(FILTER src EXCLUDE REGEX "^${sub}/")
  endforeach()
  foreach(rx ${S_EXCLUDE})
    list(FILTER src EXCLUDE REGEX "${rx}")
  endforeach()
  set(${var} ${src} PARENT_SCOPE)
endfunction()

# What every test program is compiled and linked with.
function(mv_test_program_settings name)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(MV_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${MV_TEST_OPTIMIZE})
  endif()
endfunction()

# GoogleTest's header takes a good part of every test file's compile: with MV_TEST_PCH every test
# program reuses one precompiled header of it, made by the program mv_test_pch (built with the same
# settings as the tests, which the compilers require). No test uses GoogleMock, so its header
# stays out.
function(mv_add_test_pch)
  if(NOT MV_TEST_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/mv_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the test programs' precompiled header.\n")
  add_executable(mv_test_pch ${src})
  mv_test_program_settings(mv_test_pch)
  target_precompile_headers(mv_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

function(mv_add_gtest name label)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  mv_test_program_settings(${name})
  if(MV_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM mv_test_pch)
  endif()
  # A test in a subfolder finds the helpers at the top of its test folder by their bare names.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                             ${CMAKE_CURRENT_SOURCE_DIR})
  set(props LABELS ${label} TIMEOUT 300)
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Inner.*"
                       PROPERTIES ${props})
endfunction()

# The test files of a test folder and its subfolders (which mirror the source folder's); each
# program is named <test folder>_<file>, whatever subfolder holds the file.
function(mv_test_files var)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_ptest.cpp)
  set(${var} ${files} PARENT_SCOPE)
endfunction()

function(mv_glob_tests)
  cmake_parse_arguments(G "" "" "LIBS;EXTRA" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  mv_test_files(files)
  foreach(f ${files})
    get_filename_component(base ${f} NAME_WE)
    set(locks "")
    # A test of behaviour under busy processors runs alone (label contention): other tests would
    # be its load. tools/test runs these before anything else starts.
    set(serial "")
    if(base MATCHES "_ptest$")
      set(label peer)
    elseif(base MATCHES "^contention_")
      set(label contention)
      set(serial SERIAL)
    elseif(base MATCHES "_itest$")
      set(label integration)
      if(base MATCHES "_daemon_itest$")
        set(locks ams-ports)
      endif()
    else()
      set(label unit)
    endif()
    # The sanitizer trees build the unit tests; the ThreadSanitizer tree also the tests that start
    # the daemon, which tools/tsan runs against the daemon built there.
    if(MV_SANITIZE AND NOT label STREQUAL "unit")
      continue()
    endif()
    if(MV_TSAN AND NOT label STREQUAL "unit" AND NOT base MATCHES "_daemon_itest$")
      continue()
    endif()
    mv_add_gtest(${folder}_${base} ${label} ${serial} SOURCES ${f} ${G_EXTRA} LIBS ${G_LIBS}
                 LOCKS ${locks})
    if(label STREQUAL "unit")
      add_dependencies(unit_tests ${folder}_${base})
    endif()
  endforeach()
endfunction()

# A subsystem's code, compiled once as an object library <name>Obj and archived as the static
# library <name> for the daemon and the tests; deliverables link <name>Obj to take the objects.
function(mv_core_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}Obj OBJECT ${L_SOURCES})
  target_include_directories(${name}Obj PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}Obj PUBLIC ${L_DEPS})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC ${name}Obj)
endfunction()
