# Checks the dynamic symbol table of the shared library:
#  - every symbol it defines carries the version node (VERSION_NODE),
#  - it defines only the public interface (the ALLOWED patterns, matched
#    against demangled names), including the names in REQUIRED,
#  - no relocation refers to a function the library defines itself: its own
#    calls are bound when it is linked, so a program defining a function of
#    the same name cannot replace it,
#  - libarchive is not among the libraries loaded with it (it is loaded when
#    an archive is first read or written) and none of its functions is
#    referred to directly.
#
# cmake -DLIBRARY=<file> -DREADELF=<readelf> -DCXXFILT=<c++filt>
#       -DVERSION_NODE=<node> -P check-exports.cmake
cmake_minimum_required(VERSION 3.18)

foreach(var LIBRARY READELF CXXFILT VERSION_NODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-exports.cmake needs -D${var}=...")
  endif()
endforeach()

# Demangled names of the public interface.
set(ALLOWED
  "^OrvelSubscription::"
  "^InterfaceCandidates::"
  "^utils::setIsRoot\\(std::function<bool \\(\\)> const&\\)$"
  "^utils::isRoot\\(\\)$")
set(REQUIRED
  "OrvelSubscription::version()"
  "OrvelSubscription::remove(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "OrvelSubscription::removeEntitlement(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "OrvelSubscription::OrvelLicense::remove(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "OrvelSubscription::setRoot(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >*)"
  "InterfaceCandidates::clear()"
  "utils::isRoot()")

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(symbols ${READELF} --dyn-syms -W ${LIBRARY})
string(REPLACE "\n" ";" lines "${symbols}")
set(defined)
set(functions)
set(problems)
foreach(line IN LISTS lines)
  # "  Num: Value Size Type Bind Vis Ndx Name[@@version]"
  if(NOT line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z_]+) +([A-Z_]+) +[A-Z_]+ +([A-Z]+|[0-9]+) +([^@ ]+)(.*)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(bind ${CMAKE_MATCH_2})
  set(ndx ${CMAKE_MATCH_3})
  set(name "${CMAKE_MATCH_4}")
  set(suffix "${CMAKE_MATCH_5}")
  if(ndx STREQUAL "UND" OR bind STREQUAL "LOCAL" OR name STREQUAL VERSION_NODE)
    continue() # not defined here, or the node's own definition
  endif()
  if(NOT suffix STREQUAL "@@${VERSION_NODE}")
    list(APPEND problems "not under ${VERSION_NODE}: ${name}${suffix}")
  endif()
  list(APPEND defined "${name}")
  if(type STREQUAL "FUNC")
    list(APPEND functions "${name}")
  endif()
endforeach()
if(NOT defined)
  message(FATAL_ERROR "${LIBRARY} defines no dynamic symbol:\n${symbols}")
endif()

# Demangled, one per line, in the same order.
string(REPLACE ";" "\n" mangled "${defined}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/check-exports-symbols.txt "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/check-exports-symbols.txt
  OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed (${rc})")
endif()
string(STRIP "${demangled}" demangled)
string(REPLACE "\n" ";" demangled "${demangled}")
foreach(name IN LISTS demangled)
  set(allowed FALSE)
  foreach(pattern IN LISTS ALLOWED)
    if(name MATCHES "${pattern}")
      set(allowed TRUE)
    endif()
  endforeach()
  if(NOT allowed)
    list(APPEND problems "not part of the public interface: ${name}")
  endif()
endforeach()
foreach(name IN LISTS REQUIRED)
  if(NOT name IN_LIST demangled)
    list(APPEND problems "missing from the public interface: ${name}")
  endif()
endforeach()

# Relocations that name a symbol (the many R_*_RELATIVE ones name none).
execute_process(COMMAND ${READELF} -r -W ${LIBRARY} COMMAND grep -v "_RELATIVE "
  OUTPUT_VARIABLE relocations RESULTS_VARIABLE rcs)
list(GET rcs 0 rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -r ${LIBRARY} failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${relocations}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ +[0-9a-f]+ +[A-Z0-9_]+ +[0-9a-f]+ +([^ @]+)@")
    if(CMAKE_MATCH_1 IN_LIST functions)
      list(APPEND problems "call through the symbol table, not bound in the library: ${line}")
    endif()
  endif()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${problems}")
endif()
run(dynamic ${READELF} -d -W ${LIBRARY})
if(dynamic MATCHES "NEEDED[^\n]*libarchive")
  message(FATAL_ERROR "${LIBRARY} loads libarchive at start:\n${dynamic}")
endif()
if(symbols MATCHES "UND[^\n]* archive_[a-z_]+")
  message(FATAL_ERROR "${LIBRARY} calls libarchive directly: ${CMAKE_MATCH_0}")
endif()

list(LENGTH functions count)
message(STATUS "${LIBRARY}: ${count} functions under ${VERSION_NODE}, all public, all bound in the library")
