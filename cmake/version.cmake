# Writes the build's version into OUT, touching it only when the text changes,
# so a rebuild without a new commit recompiles nothing.
set(short "0000000")
set(count "0")
find_package(Git QUIET)
if(GIT_FOUND)
  # The full hash cut to seven digits: "rev-parse --short=7" gives more
  # digits when seven are ambiguous in the repository.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE s RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND s MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
    string(SUBSTRING "${s}" 0 7 short)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE c RESULT_VARIABLE rc2
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc2 EQUAL 0)
      set(count "${c}")
    endif()
  endif()
endif()
set(text "// Generated at build time.\nnamespace quorvex::version {\nextern const char* const kVersion;\nextern const char* const kCommit;\nconst char* const kVersion = \"${BASE}+${count}.g${short}\";\nconst char* const kCommit = \"${short}\";\n}  // namespace quorvex::version\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
