# Installs the page tests' npm packages into DIR with `npm ci`, unless the
# packages installed there already match the lock file.
if(NOT NPM OR NOT DIR)
  message(FATAL_ERROR "usage: cmake -DNPM=<npm> -DDIR=<dir> -P npm_ci.cmake")
endif()
file(SHA256 ${DIR}/package-lock.json _want)
set(_stamp ${DIR}/node_modules/.velmora-lock-sha256)
if(EXISTS ${_stamp} AND EXISTS ${DIR}/node_modules/playwright-core/package.json)
  file(READ ${_stamp} _have)
  if(_have STREQUAL _want)
    message(STATUS "page test packages are up to date")
    return()
  endif()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed with ${_rc}")
endif()
file(WRITE ${_stamp} ${_want})
