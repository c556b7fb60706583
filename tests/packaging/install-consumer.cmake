# Installs the build's Runtime and Development components below a scratch
# prefix and builds the examples against that installation the ways a
# consumer does: as C++17 and as C++20, through pkg-config and through
# find_package. The CMake package is used after the prefix has been moved
# elsewhere, since nothing in it may name the place it was installed to.
#
# cmake -DBUILD_DIR= -DEXAMPLES_DIR= -DWORK_DIR= -DVERSION= -DLIBDIR= -DINCLUDEDIR=
#       -DGENERATOR= [-DMAKE_PROGRAM=] -DCXX_COMPILER= [-DCXX_LAUNCHER=]
#       [-DCXX_FLAGS=] [-DLINKER_FLAGS=] -DPKG_CONFIG= [-DLDD=] -P install-consumer.cmake
cmake_minimum_required(VERSION 3.18)

function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nexit ${rc}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(moved ${WORK_DIR}/moved)
set(hostroot ${WORK_DIR}/hostroot)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR} ${hostroot})

# ------------------------------------------------------------ installation

foreach(component Runtime Development)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
  file(STRINGS ${BUILD_DIR}/install_manifest_${component}.txt installed)
  foreach(file IN LISTS installed)
    string(FIND "${file}" "${prefix}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "The ${component} component installs ${file}, outside the prefix ${prefix}")
    endif()
  endforeach()
endforeach()

set(header ${prefix}/${INCLUDEDIR}/orvel-subscription/version.h)
if(NOT EXISTS ${header})
  message(FATAL_ERROR "The version header is not installed: ${header}")
endif()
file(READ ${header} text)
string(FIND "${text}" "#define ORVEL_SUBSCRIPTION_VERSION_STRING \"${VERSION}\"\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${header} does not define ORVEL_SUBSCRIPTION_VERSION_STRING as \"${VERSION}\":\n${text}")
endif()

# pkg-config: the prefix of this installation, every path below it, no -std.
set(pcdir ${prefix}/${LIBDIR}/pkgconfig)
file(READ ${pcdir}/orvel-subscription.pc pc)
string(FIND "${pc}" "prefix=${prefix}\n" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "orvel-subscription.pc does not start with prefix=${prefix}:\n${pc}")
endif()
string(FIND "${pc}" "-std" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "orvel-subscription.pc forces a C++ standard:\n${pc}")
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags --libs orvel-subscription)
string(STRIP "${run_output}" flags)
set(expected "-I${prefix}/${INCLUDEDIR} -L${prefix}/${LIBDIR} -lorvel-subscription")
if(NOT flags STREQUAL expected)
  message(FATAL_ERROR "pkg-config gives \"${flags}\" for the installation in ${prefix}, not \"${expected}\"")
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --modversion orvel-subscription)
string(STRIP "${run_output}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version ${modversion}, not ${VERSION}")
endif()

# The CMake package: the standard as a compile feature, no absolute path.
file(GLOB package_files ${prefix}/${LIBDIR}/cmake/OrvelSubscription/*.cmake)
if(NOT package_files)
  message(FATAL_ERROR "No CMake package below ${prefix}/${LIBDIR}/cmake/OrvelSubscription")
endif()
set(features FALSE)
foreach(file IN LISTS package_files)
  file(READ ${file} text)
  foreach(path ${WORK_DIR} ${BUILD_DIR} ${EXAMPLES_DIR})
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${path}; the package would not work from elsewhere")
    endif()
  endforeach()
  if(text MATCHES "INTERFACE_COMPILE_FEATURES \"cxx_std_17\"")
    set(features TRUE)
  endif()
endforeach()
if(NOT features)
  message(FATAL_ERROR "The exported target does not ask for cxx_std_17")
endif()

# ------------------------------------------- the examples, built and run

set(configure_args -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(CXX_LAUNCHER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
endif()

function(build_examples find standard root)
  set(dir ${WORK_DIR}/examples-${find}-c++${standard})
  set(libdir ${root}/${LIBDIR})
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${dir} ${configure_args}
    -DORVEL_EXAMPLES_FIND=${find} -DCMAKE_CXX_STANDARD=${standard} -DCMAKE_PREFIX_PATH=${root})
  run(${CMAKE_COMMAND} --build ${dir})

  # The programs run with this installation's library, built as asked.
  if(LDD)
    run(${LDD} ${dir}/show-version)
    string(FIND "${run_output}" " => ${libdir}/liborvel-subscription.so." at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${dir}/show-version does not load the library from ${libdir}:\n${run_output}")
    endif()
  endif()
  run(${dir}/show-version)
  if(standard EQUAL 17)
    set(cplusplus 201703)
  else()
    set(cplusplus 202002)
  endif()
  set(expected "headers ${VERSION}\nlibrary ${VERSION}\nc++ ${cplusplus}\n")
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${dir}/show-version printed\n${run_output}instead of\n${expected}")
  endif()
  run(${dir}/print-config ${hostroot})
  if(NOT run_output MATCHES "(^|\n)server\\.port = 443\n")
    message(FATAL_ERROR "${dir}/print-config ${hostroot} printed no default port:\n${run_output}")
  endif()
  message(STATUS "Examples built through ${find} as C++${standard} run against ${libdir}")
endfunction()

foreach(standard 17 20)
  build_examples(pkg-config ${standard} ${prefix})
endforeach()
file(RENAME ${prefix} ${moved})
foreach(standard 17 20)
  build_examples(CMake ${standard} ${moved})
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
