# Helpers shared by the folders' CMakeLists: libraries with their installation,
# export and pkg-config entry, the program, the tests.

include(GNUInstallDirs)

# Warnings are always reported; they become errors only where the project asks for
# it (VEXLO_WERROR, which CI turns on), so a user's build type or compiler version
# never fails the build on a warning.
set(VEXLO_WARNINGS -Wall -Wextra)
if(VEXLO_WERROR)
  list(APPEND VEXLO_WARNINGS -Werror)
  if(VEXLO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports impossible object sizes in sanitizer-instrumented standard
    # library code at -O2; they stay warnings there.
    list(APPEND VEXLO_WARNINGS -Wno-error=stringop-overflow -Wno-error=array-bounds
         -Wno-error=stringop-overread -Wno-error=maybe-uninitialized)
  endif()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The same at -O3 (the benchmarks' build): GCC 12 sees overlapping copies inside
  # std::string concatenation that cannot happen.
  list(APPEND VEXLO_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=stringop-overread)
endif()

# Headers are installed below include/vexlo/, in their folders: include/vexlo/control/
# vexlo_ctrl.h. Both include/ and include/vexlo/ are on a user's include path, so
# <vexlo/control/vexlo_ctrl.h> and "control/vexlo_ctrl.h" both work, and the headers'
# own includes ("platform/com/com.h") resolve. The build tree offers the same through
# a link include/vexlo -> the source root.
set(VEXLO_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vexlo)
set(VEXLO_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
if(NOT EXISTS ${VEXLO_BUILD_INCLUDE_DIR}/vexlo)
  file(MAKE_DIRECTORY ${VEXLO_BUILD_INCLUDE_DIR})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${VEXLO_BUILD_INCLUDE_DIR}/vexlo SYMBOLIC)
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
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# vexlo_precompile(TARGET [header...]): with VEXLO_PCH and without VEXLO_UNITY (a unity
# file parses its headers once anyway), the standard headers that most of the
# project's files include (and the headers given, <nlohmann/json.hpp> for one)
# precompiled for TARGET's files. Only for targets of ten files or more: a precompiled
# header costs about as much as compiling four of them, and each file then saves
# about a second. A file still includes what it uses (the clang Release build checks
# that, without precompiled headers).
set(VEXLO_PCH_MIN_SOURCES 10)
set(VEXLO_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <cerrno> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <iostream> <map>
  <memory> <mutex> <optional> <ostream> <span> <sstream> <string> <string_view> <thread>
  <utility> <vector>)
function(vexlo_precompile target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(VEXLO_PCH AND NOT VEXLO_UNITY AND count GREATER_EQUAL VEXLO_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${VEXLO_PCH_STD_HEADERS} ${ARGN})
  endif()
endfunction()

# vexlo_unity(TARGET): with VEXLO_UNITY, TARGET's files compiled as one, but for those
# marked SKIP_UNITY_BUILD_INCLUSION (a file that is slow on its own is better compiled
# beside the rest than after it). Names in a file's anonymous namespace are then
# shared with the target's other files, so they must differ between files. GCC's
# -Wsubobject-linkage is about headers that several files include; in a unity build it
# takes every file for one.
function(vexlo_unity target)
  if(VEXLO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Shared libraries and modules must name every symbol they use; the fuzz build's
# sanitizer runtime lives in the executables only.
if(VEXLO_FUZZ)
  set(VEXLO_NO_UNDEFINED)
else()
  set(VEXLO_NO_UNDEFINED -Wl,--no-undefined)
endif()

# vexlo_library(NAME [SHARED] DIRS dir... [SOURCES file...] [EXCLUDE regex...]
#               [HEADER_DIRS dir...] DEPS target... [PKG_REQUIRES module...]): a library
# from every .cpp of the given folders (relative to the source root, less EXCLUDE) and
# the SOURCES named (generated ones too), usable as NAME and as Vexlo::<NAME without
# "vexlo_">. Static by default, with hidden symbols, so that the loadable module that
# links it exports only what it marks for export; SHARED for what every module of a
# process must share. It is installed with the headers of its folders (HEADER_DIRS, if
# given, instead), exported into VexloTargets.cmake and listed in vexlo.pc;
# PKG_REQUIRES names the pkg-config modules its DEPS come from (cairo, xcb, ...).
function(vexlo_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DIRS;SOURCES;EXCLUDE;HEADER_DIRS;DEPS;PKG_REQUIRES" ${ARGN})
  vexlo_sources(sources DIRS ${ARG_DIRS} EXCLUDE ${ARG_EXCLUDE})
  list(APPEND sources ${ARG_SOURCES})
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  string(REGEX REPLACE "^vexlo_" "" short ${name})
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
    target_link_options(${name} PRIVATE ${VEXLO_NO_UNDEFINED})
  else()
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  add_library(Vexlo::${short} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${short} POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${VEXLO_BUILD_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${VEXLO_INCLUDE_DIR}>)
  target_compile_options(${name} PRIVATE ${VEXLO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vexlo_precompile(${name})
  vexlo_unity(${name})

  if(VEXLO_INSTALL)
    install(TARGETS ${name} EXPORT VexloTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(NOT DEFINED ARG_HEADER_DIRS)
      set(ARG_HEADER_DIRS ${ARG_DIRS})
    endif()
    foreach(dir IN LISTS ARG_HEADER_DIRS)
      if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${VEXLO_INCLUDE_DIR}/${dir}
                FILES_MATCHING PATTERN "*.h")
      endif()
    endforeach()
  endif()
  # Each library is defined after those it needs: vexlo.pc lists them the other way
  # round, as a static link wants them.
  set_property(GLOBAL APPEND PROPERTY VEXLO_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY VEXLO_PKG_REQUIRES ${ARG_PKG_REQUIRES})
endfunction()

# vexlo_program(NAME SOURCES... DEPS ...): a program of the project, installed to bin/.
function(vexlo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXLO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(VEXLO_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# vexlo_config_dependency(line...): CMake lines that VexloConfig.cmake runs before it
# loads the targets, for what a library's DEPS need, e.g.
# "find_dependency(PkgConfig)" "pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)".
function(vexlo_config_dependency)
  foreach(line IN LISTS ARGN)
    set_property(GLOBAL APPEND_STRING PROPERTY VEXLO_CONFIG_DEPENDENCIES "${line}\n")
  endforeach()
endfunction()

# The CMake package (find_package(Vexlo) gives Vexlo::control and the rest, in the
# build tree through export() and after installation) and vexlo.pc. Called once, after
# every library; nothing when the install rules are off.
function(vexlo_package)
  if(NOT VEXLO_INSTALL)
    return()  # a parent project that includes Vexlo uses the targets themselves
  endif()
  include(CMakePackageConfigHelpers)
  get_property(VEXLO_CONFIG_DEPENDENCIES GLOBAL PROPERTY VEXLO_CONFIG_DEPENDENCIES)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Vexlo)
  export(EXPORT VexloTargets NAMESPACE Vexlo:: FILE ${PROJECT_BINARY_DIR}/VexloTargets.cmake)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexloConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VexloConfig.cmake INSTALL_DESTINATION ${cmakedir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexloConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

  get_property(libraries GLOBAL PROPERTY VEXLO_LIBRARIES)
  get_property(requires GLOBAL PROPERTY VEXLO_PKG_REQUIRES)
  list(REVERSE libraries)
  list(REMOVE_DUPLICATES requires)
  set(VEXLO_PC_LIBS "")
  foreach(lib IN LISTS libraries)
    string(APPEND VEXLO_PC_LIBS " -l${lib}")
  endforeach()
  list(JOIN requires " " VEXLO_PC_REQUIRES)
  # The prefix is found from the file's own place, so an installation can be moved
  # (cmake --install --prefix P puts it anywhere).
  file(RELATIVE_PATH VEXLO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vexlo.pc.in ${PROJECT_BINARY_DIR}/vexlo.pc @ONLY)

  install(EXPORT VexloTargets NAMESPACE Vexlo:: DESTINATION ${cmakedir})
  install(FILES ${PROJECT_BINARY_DIR}/VexloConfig.cmake ${PROJECT_BINARY_DIR}/VexloConfigVersion.cmake
          DESTINATION ${cmakedir})
  install(FILES ${PROJECT_BINARY_DIR}/vexlo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# vexlo_test(NAME DIR... DEPS ...): one GoogleTest binary from every .cpp of
# tests/DIR (of each DIR given), each test registered with ctest.
function(vexlo_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VEXLO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vexlo_testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
