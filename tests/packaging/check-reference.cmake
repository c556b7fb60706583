# Builds the API reference from the configured Doxyfile into WORK_DIR and
# fails on any warning Doxygen prints: an undocumented public function,
# record field or callback, or a reference to something that does not exist.
# Without Doxygen the test reports itself skipped.
if(NOT DOXYGEN OR DOXYGEN MATCHES "NOTFOUND$")
  message("doxygen not found: the API reference is not checked (apt-get install doxygen)")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(READ ${DOXYFILE} config)
# Later settings win: the reference goes to the test's own directory.
string(APPEND config "\nOUTPUT_DIRECTORY = ${WORK_DIR}\n")
file(WRITE ${WORK_DIR}/Doxyfile "${config}")

execute_process(COMMAND ${DOXYGEN} ${WORK_DIR}/Doxyfile
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "Doxygen (exit status ${result}) warns about the public headers:\n${warnings}${output}")
endif()
if(NOT EXISTS ${WORK_DIR}/html/index.html)
  message(FATAL_ERROR "Doxygen wrote no ${WORK_DIR}/html/index.html")
endif()
message("API reference built without warnings: ${WORK_DIR}/html/index.html")
