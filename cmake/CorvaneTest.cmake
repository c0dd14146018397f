# Test helpers.
#
# corvane_add_test(<name> SOURCES <files...> [LIBS <libs...>]
#                  [NO_GTEST_MAIN] [TIMEOUT <seconds>])
#
#   Builds <name>.exe from SOURCES, linked with GoogleTest and GoogleMock and
#   with LIBS, and registers it as one CTest test named <name>. CTest runs it
#   under Wine through the build's wine-run wrapper (the crosscompiling
#   emulator), in the directory that holds the executable. The executable
#   gets gtest_main unless NO_GTEST_MAIN says the sources bring their own
#   main(). TIMEOUT defaults to 300 seconds.
#
# corvane_add_import_check(<target>)
#
#   Registers a CTest test <target>_imports that reads the import table of
#   the built EXE or DLL and fails if it needs a mingw runtime DLL
#   (libstdc++, libgcc, libwinpthread, ...) instead of system DLLs only.

include_guard(GLOBAL)

set(CORVANE_TEST_DEFAULT_TIMEOUT 300)

function(corvane_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_GTEST_MAIN" "TIMEOUT" "SOURCES;LIBS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvane_add_test(${name}): unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "corvane_add_test(${name}): no SOURCES given")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${CORVANE_TEST_DEFAULT_TIMEOUT})
  endif()

  add_executable(${name} ${ARG_SOURCES})
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE gmock gtest)
  else()
    target_link_libraries(${name} PRIVATE gmock gtest_main)
  endif()
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()

  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

find_program(CORVANE_OBJDUMP NAMES i686-w64-mingw32-objdump)

function(corvane_add_import_check target)
  if(NOT CORVANE_OBJDUMP)
    message(WARNING "corvane_add_import_check(${target}): no mingw objdump found, check skipped")
    return()
  endif()
  add_test(NAME ${target}_imports
    COMMAND ${CMAKE_COMMAND}
      -DOBJDUMP=${CORVANE_OBJDUMP}
      -DFILE=$<TARGET_FILE:${target}>
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckImports.cmake)
  set_tests_properties(${target}_imports PROPERTIES TIMEOUT 60)
endfunction()
