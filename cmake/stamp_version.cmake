# Writes the version header; leaves the file alone when nothing changed so nothing rebuilds.
find_package(Git QUIET)
set(REVISION "unknown")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short HEAD
    OUTPUT_VARIABLE git_revision
    RESULT_VARIABLE git_result
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE git_top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  # Only our own checkout counts: a source tree unpacked inside some other repository is not.
  if(git_result EQUAL 0 AND NOT git_revision STREQUAL "" AND git_top)
    file(REAL_PATH "${git_top}" git_top_real)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(git_top_real STREQUAL source_real)
      set(REVISION "${git_revision}")
    endif()
  endif()
endif()
string(TIMESTAMP BUILD_DATE "%Y-%m-%d")
set(content "#pragma once\n#define SKARVEL_VERSION \"${VERSION} (${REVISION}, ${BUILD_DATE})\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
