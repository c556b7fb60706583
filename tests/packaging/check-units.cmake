# The systemd units and the bus activation file as the build installs them:
# each names its program at the path where that program is installed, and
# systemd-analyze verify finds no fault in the units.
#
# Arguments: BUILD_DIR (with the command and the service built),
# SYSTEMD_ANALYZE, WORK_DIR.

file(REMOVE_RECURSE "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
foreach(component Unspecified Daemon)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
                          ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${error}")
  endif()
endforeach()

set(units orvel-subscription-refresh.service orvel-subscription-refresh.timer orvel-subscriptiond.service)
set(checked "${WORK_DIR}/checked")
file(MAKE_DIRECTORY "${checked}")
set(paths)
foreach(unit IN LISTS units io.orvel.Subscription1.service)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${stage}/*/${unit}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed ${unit}, found: ${found}")
  endif()
  file(READ "${found}" text)
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${unit} holds an unreplaced placeholder: ${CMAKE_MATCH_0}")
  endif()
  # The program must be installed where the unit says; the copy that
  # systemd-analyze checks names it inside the staging directory.
  if(text MATCHES "(ExecStart|Exec)=([^ \n]+)")
    set(program "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${stage}${program}")
      message(FATAL_ERROR "${unit} starts ${program}, which the build does not install there")
    endif()
    string(REPLACE "=${program}" "=${stage}${program}" text "${text}")
  endif()
  file(WRITE "${checked}/${unit}" "${text}")
  list(APPEND paths "${checked}/${unit}")
endforeach()
list(REMOVE_ITEM paths "${checked}/io.orvel.Subscription1.service")

execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${paths}
                WORKING_DIRECTORY "${checked}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (exit ${result}):\n${output}")
endif()
message(STATUS "checked ${CMAKE_CURRENT_LIST_FILE}: ${units} verified, programs where the units say")
