# Automoc through cmake/moc-without-system-headers.sh.in: each moc run otherwise reads the whole standard library
# and /usr/include behind the project's headers, which made the application's automoc one of the longest steps
# of a clean build. The generated files are the same.
if(TARGET Qt6::moc)
  get_target_property(FERROWIND_MOC Qt6::moc LOCATION)
  string(REPLACE ";" "\" \"" FERROWIND_MOC_SKIPPED_DIRS "\"${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}\"")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/moc-without-system-headers.sh.in
    ${CMAKE_BINARY_DIR}/moc-without-system-headers.sh @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# ferrowind_use_fast_moc(<directory>): every automoc target defined in <directory> and below.
function(ferrowind_use_fast_moc directory)
  if(NOT FERROWIND_MOC)
    return()
  endif()
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      set_property(TARGET ${target} PROPERTY AUTOMOC_EXECUTABLE ${CMAKE_BINARY_DIR}/moc-without-system-headers.sh)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    ferrowind_use_fast_moc(${subdirectory})
  endforeach()
endfunction()
