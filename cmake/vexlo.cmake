# Helpers shared by the folders' CMakeLists.

set(VEXLO_WARNINGS -Wall -Wextra -Werror)
if(VEXLO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports impossible object sizes in sanitizer-instrumented standard
  # library code at -O2; they stay warnings there and errors in the plain build.
  list(APPEND VEXLO_WARNINGS -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=stringop-overread -Wno-error=maybe-uninitialized)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The same at -O3 (the benchmarks' build): GCC 12 sees overlapping copies inside
  # std::string concatenation that cannot happen.
  list(APPEND VEXLO_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=stringop-overread)
endif()

# vexlo_sources(OUT DIR... [EXCLUDE REGEX...]): every .cpp of the given folders
# (relative to the source root), without the files matching EXCLUDE.
function(vexlo_sources out)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(regex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${regex}")
  endforeach()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# vexlo_library(NAME DIRS DIR... [SOURCES FILE...] [EXCLUDE REGEX...] DEPS ...): a
# static library from every .cpp of the given folders. Its symbols are hidden, so
# that the loadable module that links it exports only what it marks for export.
function(vexlo_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;EXCLUDE;DEPS" ${ARGN})
  vexlo_sources(sources DIRS ${ARG_DIRS} EXCLUDE ${ARG_EXCLUDE})
  list(APPEND sources ${ARG_SOURCES})
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VEXLO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Shared libraries and modules must name every symbol they use; the fuzz build's
# sanitizer runtime lives in the executables only.
if(VEXLO_FUZZ)
  set(VEXLO_NO_UNDEFINED)
else()
  set(VEXLO_NO_UNDEFINED -Wl,--no-undefined)
endif()

# vexlo_test(NAME DIR DEPS ...): one GoogleTest binary from every .cpp of
# tests/DIR, each test registered with ctest.
function(vexlo_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VEXLO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vexlo_testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
