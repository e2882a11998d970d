# Writes OUTPUT, a header that defines KOVRA_REVISION: the revision of the source tree in
# SOURCE_DIR as git describes it when the build runs (the commit, and "-dirty" when
# tracked files differ from it), or "unknown" where there is no git, or SOURCE_DIR is not
# the top of a checkout (a source archive unpacked inside another repository is not that
# repository's revision). The header is rewritten only when its text changes, so an
# unchanged revision rebuilds nothing.
set(revision "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(NOT failed AND top)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                    OUTPUT_VARIABLE described RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND described MATCHES "^[A-Za-z0-9._/+-]+$")
      set(revision "${described}")
    endif()
  endif()
endif()
set(text "#define KOVRA_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
