# ferrowind_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [NO_MAIN] [ENVIRONMENT <VAR=value...>]
#                     [PCH <kind> <headers...>])
# One GoogleTest executable, registered with CTest case by case. Discovery runs at test time so that a
# sanitizer build never runs test code while building. Programs of one PCH kind share one precompiled header.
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 240)
endfunction()
