# ferrowind_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [NO_MAIN] [ENVIRONMENT <VAR=value...>])
# One GoogleTest executable, registered with CTest case by case. Discovery runs at test time so that a
# sanitizer build never runs test code while building.
function(ferrowind_add_gtest name)
  if(NOT FERROWIND_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 240)
endfunction()
