# The D-Bus service's files as the package ships them: everything
# debian/orvel-subscriptiond.install names is installed by the build, the
# bus activation file, the systemd unit and the bus policy agree on the
# names, and the polkit policy declares every action the service asks for.
#
# Arguments: BUILD_DIR (with orvel-subscriptiond built), SOURCE_DIR, WORK_DIR.

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component Daemon
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")

# The build installs below its own prefix; the package's paths below /usr.
file(STRINGS "${SOURCE_DIR}/debian/orvel-subscriptiond.install" entries)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^usr/" "" tail "${entry}")
  set(found FALSE)
  foreach(path IN LISTS installed)
    if(path MATCHES "/${tail}$")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "debian/orvel-subscriptiond.install names ${entry}, which the build does not install")
  endif()
endforeach()

set(daemon "${SOURCE_DIR}/daemon")
file(READ "${daemon}/io.orvel.Subscription1.service.in" activation)
file(READ "${daemon}/orvel-subscriptiond.service.in" unit)
file(READ "${daemon}/io.orvel.Subscription1.conf" policy)
file(READ "${daemon}/io.orvel.subscription.policy" polkit)
file(READ "${daemon}/names.h" names)

string(REGEX MATCH "BUS_NAME = \"([^\"]+)\"" _ "${names}")
set(bus_name "${CMAKE_MATCH_1}")

function(require what text needle)
  string(FIND "${text}" "${needle}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the ${what} lacks: ${needle}")
  endif()
endfunction()
require("bus activation file" "${activation}" "Name=${bus_name}\n")
require("bus activation file" "${activation}" "SystemdService=orvel-subscriptiond.service\n")
require("bus activation file" "${activation}" "User=root\n")
require("systemd unit" "${unit}" "Type=dbus\n")
require("systemd unit" "${unit}" "BusName=${bus_name}\n")
require("bus policy" "${policy}" "<allow own=\"${bus_name}\"/>")

string(REGEX MATCHALL "\"io\\.orvel\\.subscription\\.[a-z]+\"" actions "${names}")
if(NOT actions)
  message(FATAL_ERROR "no polkit actions found in daemon/names.h")
endif()
foreach(action IN LISTS actions)
  string(FIND "${polkit}" "<action id=${action}>" at)
  if(at LESS 0)
    message(FATAL_ERROR "io.orvel.subscription.policy does not declare the action ${action}")
  endif()
endforeach()
message(STATUS "checked ${CMAKE_CURRENT_LIST_FILE}: files installed, names agree, actions declared")
