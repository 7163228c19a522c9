# Runs the version stamp with a stand-in git first on PATH and checks the
# generated source. The stand-in answers "rev-parse --short=7 HEAD" with nine
# digits, as real git does when the seven-digit prefix is ambiguous.
set(full "1234567ab0c1d2e3f405162738495a6b7c8d9e0f")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bin)
file(WRITE ${WORK}/bin/git "#!/bin/sh
case \"$*\" in
  --version) echo 'git version 2.39.2' ;;
  'rev-parse --short=7 HEAD') echo 1234567ab ;;
  'rev-parse --short HEAD') echo 1234567ab ;;
  'rev-parse HEAD') echo ${full} ;;
  'rev-list --count HEAD') echo 42 ;;
  *) echo \"unexpected git $*\" >&2; exit 1 ;;
esac
")
file(CHMOD ${WORK}/bin/git PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK}/bin:$ENV{PATH}"
          ${CMAKE_COMMAND} -DBASE=0.1.0 -DSRC=${WORK} -DOUT=${WORK}/version.cpp -P ${SCRIPT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "version stamp failed (${rc}): ${err}")
endif()
file(READ ${WORK}/version.cpp text)
foreach(want "kVersion = \"0.1.0+42.g1234567\";" "kCommit = \"1234567\";")
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated version lacks ${want}:\n${text}")
  endif()
endforeach()
