# ferrowind_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [NO_MAIN] [ENVIRONMENT <VAR=value...>]
#                     [PCH <kind> <headers...>])
# One GoogleTest executable, registered with CTest as one test. Programs of one PCH kind share one precompiled
# header.
function(ferrowind_add_gtest name)
  if(NOT FERROWIND_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;LIBS;ENVIRONMENT;PCH" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Automoc only where a test file declares a Qt class of its own (automoc reads the files it is given, not the
  # headers they include): elsewhere it costs a scan and an empty file to compile for each of ~80 programs.
  get_target_property(automoc ${name} AUTOMOC)
  if(automoc)
    set(declares_qt_class OFF)
    foreach(source ${ARG_SOURCES})
      file(STRINGS ${source} qt_declarations REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
      if(qt_declarations)
        set(declares_qt_class ON)
      endif()
    endforeach()
    set_target_properties(${name} PROPERTIES AUTOMOC ${declares_qt_class})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_PCH)
    ferrowind_shared_pch(${name} ${ARG_PCH})
    # Automoc's file of a test program is empty unless a header of its own has Q_OBJECT: loading the
    # precompiled header would be its whole cost.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
      TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  # A program runs as one test, all its cases in one process, in the order they are written. Starting a
  # sanitizer-instrumented program costs about 0.4 CPU-seconds, more than most cases take: with a process per
  # case the suite spent over half its time starting programs. Each case still passes or fails on its own, and a
  # failing program lists the cases that failed. So a case must end what it started (a stopped run's requests, a
  # worker's job, an injected fault) before it returns: the next case shares the process and its emulator.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 900)
endfunction()
