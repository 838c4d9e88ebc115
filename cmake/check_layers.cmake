# Checks that every #include "folder/..." of the library folders runs to the folder
# itself or to one below it, never up or sideways:
#   platform < telegram < comm < socket < link;  ping on platform alone;
#   about (the About box) on platform; control on all of these; history (the caller
#   history, SQLite) on nothing of these, and nothing below apps on it; apps on top.
# Inside apps (one folder per program) the same holds for its folders: host (the
# scripting host and the embedded control it shares) and sim (the simulator, its
# record and telegram descriptions, the stop signals) on nothing else of apps; web and
# demo on host and sim, the demo also naming the ping command's hint about ICMP
# permission (cli/ping_command.h); cli, the front with main.cpp and the small
# subcommands, on all of them.
# Inside platform/ the same holds for its subfolders (base below the others; the
# application object and its profile on store, the object model on them (its module
# exports start the application); the drawing layer gdi below the windows, which use
# the object model for property pages, with the X11 backend on them), and resources/
# (the embedded pictures) sits on platform's base, below gdi.
# Run as: cmake -DSOURCE_DIR=<root> -P check_layers.cmake; exits non-zero and names
# every include that breaks the order. A folder not listed here is not checked, but an
# include of it from a listed folder counts as a break until it is given its place.

cmake_minimum_required(VERSION 3.25)

set(allowed_platform  platform resources)
set(allowed_resources platform resources)
set(allowed_telegram  platform telegram)
set(allowed_comm      platform telegram comm)
set(allowed_socket    platform telegram comm socket)
set(allowed_link      platform telegram comm socket link)
set(allowed_ping      platform ping)
set(allowed_control   platform telegram comm socket link ping control about resources)
set(allowed_about     platform about)
set(allowed_history   history)
set(allowed_apps      platform telegram comm socket link ping control about resources history apps)

set(allowed_apps/host host)
set(allowed_apps/sim  sim)
set(allowed_apps/web  host sim web)
set(allowed_apps/demo host sim cli demo)
set(allowed_apps/cli  host sim web demo cli)

set(allowed_platform/base  base)
set(allowed_platform/loop  base loop)
set(allowed_platform/store base store)
set(allowed_platform/net   base loop store net)
set(allowed_platform/app   base store app)
set(allowed_platform/com   base store app com)
set(allowed_platform/ui    base ui)
set(allowed_platform/gdi   base gdi)
set(allowed_platform/window base loop ui gdi com window)
set(allowed_platform/x11   base loop ui gdi window x11)

set(layers platform resources telegram comm socket link ping control about history apps)
set(platform_layers base loop store net app com ui gdi window x11)
set(app_folders host sim web demo cli)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR must name the source root")
endif()

set(breaks "")
set(checked 0)

# check(FOLDER PREFIX ALLOWED...): every "PREFIX<name>/" include of the files in FOLDER
# must name one of ALLOWED.
function(check folder prefix)
  set(allowed ${ARGN})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${prefix}[A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"${prefix}([A-Za-z0-9_]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST allowed)
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        string(STRIP "${line}" line)
        set(breaks "${breaks}\n  ${rel}: ${line}" PARENT_SCOPE)
        set(breaks "${breaks}\n  ${rel}: ${line}")
      endif()
    endforeach()
    math(EXPR checked "${checked} + 1")
  endforeach()
  set(checked ${checked} PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS layers)
  if(IS_DIRECTORY ${SOURCE_DIR}/${layer})
    # Top-level includes: anything not allowed, including the folders above (apps,
    # tests) and unknown ones.
    check(${layer} "" ${allowed_${layer}})
  endif()
endforeach()
# resources/ sits on platform's base (and the plain constants of ui), below gdi.
check(resources "platform/" base ui)
foreach(sub IN LISTS platform_layers)
  if(IS_DIRECTORY ${SOURCE_DIR}/platform/${sub})
    check(platform/${sub} "platform/" ${allowed_platform/${sub}})
  endif()
endforeach()
foreach(sub IN LISTS app_folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/apps/${sub})
    check(apps/${sub} "apps/" ${allowed_apps/${sub}})
  endif()
endforeach()

if(breaks)
  message(FATAL_ERROR "Includes that run up or across the layers:${breaks}")
endif()
message(STATUS "layers: ${checked} files, every include runs down")
