# Run as a script at every build: writes OUTPUT from TEMPLATE with the version and the state of SOURCE_DIR.
# The file is rewritten only when that state has changed, so an idle build relinks nothing.

set(COMMIT_HASH 0000000000000000000000000000000000000000)
set(COMMIT_COUNT 0)
set(BRANCH unknown)

function(ask_git variable)
  execute_process(COMMAND git -C ${SOURCE_DIR} ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE answer ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    set(${variable} "${answer}" PARENT_SCOPE)
  endif()
endfunction()

# A source archive has no history, and may well be unpacked inside someone else's repository.
if(EXISTS ${SOURCE_DIR}/.git)
  ask_git(COMMIT_HASH rev-parse --verify HEAD)
  ask_git(COMMIT_COUNT rev-list --count HEAD)
  ask_git(BRANCH rev-parse --abbrev-ref HEAD)
endif()

set(STATE "${VERSION} ${BUILD_TYPE} ${COMMIT_HASH} ${BRANCH}")
if(EXISTS ${OUTPUT} AND NOT ${TEMPLATE} IS_NEWER_THAN ${OUTPUT})
  file(STRINGS ${OUTPUT} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL "// Generated for ${STATE}")
    return()
  endif()
endif()

string(TIMESTAMP TIME_UTC "%Y-%m-%dT%H:%M:%SZ" UTC)
string(REGEX REPLACE "[-:]" "" TIME_COMPACT ${TIME_UTC})
string(REGEX REPLACE "[TZ]" "" TIME_DIGITS ${TIME_COMPACT})
string(SUBSTRING ${COMMIT_HASH} 0 8 SHORT_HASH)
string(REPLACE "/" "_" FLAT_BRANCH "${BRANCH}")
string(TOLOWER "${BUILD_TYPE}" BUILD_TYPE)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY ESCAPE_QUOTES)
