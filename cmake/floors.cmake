# The source folders are floors (README, Layout), and each floor is a static
# library that links PUBLIC only the floor directly below it; a call that goes
# up fails to link.
#
# An archive alone does not make that so: the linker takes from an archive
# only the members something already asked for, so whether an upward call
# links depends on what else is in the program. Each floor is therefore also
# linked whole (--whole-archive) into a shared object of its own, with only
# the floors below it and --no-undefined: a symbol the floor takes from a
# floor above is an undefined reference when that object is linked. These
# cwmp_floor_check_<floor> targets are part of the default build (link steps
# only: the objects are PIC already), written to <build>/floor-check/, never
# installed.
#
# No checks where the link cannot be exact:
# - sanitizer builds: the sanitizer runtimes are linked into programs, not into
#   shared objects, so every instrumented object has undefined __asan_*,
#   __ubsan_* or __tsan_* references there;
# - CWMP_RELEASE_SIZE: its objects hold LTO bytecode only, so each check would
#   be a whole code generation of the floor instead of a link, with
#   --gc-sections besides; the normal build checks the same sources.
if(CWMP_SANITIZE OR CWMP_RELEASE_SIZE
   OR CMAKE_C_FLAGS MATCHES "-fsanitize" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(CWMP_FLOOR_CHECKS OFF)
else()
  set(CWMP_FLOOR_CHECKS ON)
  # A shared library needs one source of its own; the checks share one empty
  # object.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/floor-check/floor_check.cpp
       CONTENT "// Empty: the floor checks link the floors' own objects.\n")
  add_library(cwmp_floor_check_stub OBJECT ${CMAKE_BINARY_DIR}/floor-check/floor_check.cpp)
endif()

# cwmp_floor(NAME [BELOW LOWER] DIRS folder...)
# Makes the static library NAME for the floor made of the given folders (each
# folder's CMakeLists.txt adds its sources to NAME), links LOWER, the floor
# directly below, PUBLIC, and adds the floor's link check.
function(cwmp_floor name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BELOW" "DIRS")
  add_library(${name} STATIC)
  if(arg_BELOW)
    target_link_libraries(${name} PUBLIC ${arg_BELOW})
  endif()
  foreach(dir ${arg_DIRS})
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()

  if(CWMP_FLOOR_CHECKS)
    string(REGEX REPLACE "^cwmp_" "" short ${name})
    set(check cwmp_floor_check_${short})
    add_library(${check} SHARED $<TARGET_OBJECTS:cwmp_floor_check_stub>)
    # Every member of the floor, then (through the floor's PUBLIC links) the
    # floors below and the system libraries, searched as usual.
    target_link_libraries(${check} PRIVATE -Wl,--whole-archive ${name} -Wl,--no-whole-archive)
    target_link_options(${check} PRIVATE -Wl,--no-undefined)
    set_target_properties(${check} PROPERTIES
      LINKER_LANGUAGE CXX
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/floor-check)
  endif()
endfunction()
