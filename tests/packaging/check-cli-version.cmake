# The command's --version names the command's release and the release of
# the library it runs with: with another release of version() preloaded,
# the second line changes and the first does not.
#
# cmake -DCLI=<command> -DVERSION=<project version> -DOTHER_LIBRARY=<file>
#       -DOTHER_VERSION=<its version> -P check-cli-version.cmake
cmake_minimum_required(VERSION 3.18)

function(check_version expected_library)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN} ${CLI} --version
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(expected "orvel-subscription ${VERSION}\nliborvel-subscription ${expected_library}\n")
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${ARGN} ${CLI} --version: exit ${rc}\n"
      "standard output:\n${out}\nexpected:\n${expected}\nstandard error:\n${err}")
  endif()
endfunction()

check_version(${VERSION})
# The preloaded library comes before the sanitizer runtime that the
# sanitized command links; that order is intended here.
set(asan "$ENV{ASAN_OPTIONS}")
if(asan)
  string(APPEND asan ":")
endif()
check_version(${OTHER_VERSION} LD_PRELOAD=${OTHER_LIBRARY} "ASAN_OPTIONS=${asan}verify_asan_link_order=0")
message(STATUS "--version names the command ${VERSION} and the library it runs with")
