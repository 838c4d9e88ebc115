# Installs the accessibility checker (axe-core, from the npm registry, the version that
# package-lock.json names) for the browser test: `npm ci` into DEST, once, and again
# whenever the lock file changes. Run as the test fixture WebWorkstation.AxeCoreSetup.
#   cmake -DSRC=<folder with package.json> -DDEST=<build folder> -P axe_setup.cmake
set(checker ${DEST}/node_modules/axe-core/axe.min.js)
file(MAKE_DIRECTORY ${DEST})
set(fresh TRUE)
foreach(f package.json package-lock.json)
  file(SHA256 ${SRC}/${f} want)
  if(EXISTS ${DEST}/${f})
    file(SHA256 ${DEST}/${f} have)
  else()
    set(have "")
  endif()
  if(NOT want STREQUAL have)
    set(fresh FALSE)
    file(COPY ${SRC}/${f} DESTINATION ${DEST})
  endif()
endforeach()
if(fresh AND EXISTS ${checker})
  return()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "axe-core for the browser test: npm is not installed (scripts/deps.sh test installs it)")
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${DEST} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT EXISTS ${checker})
  message(FATAL_ERROR "axe-core for the browser test: `npm ci` in ${DEST} failed (${result}); "
                      "the npm registry must be reachable once:\n${out}${err}")
endif()
message(STATUS "axe-core installed in ${DEST}")
