# The authority table of a build for a real robot: the robot's own names for
# its services, from a file of the deployment's (TARVO_SPOT_AUTHORITIES),
# written as a header in the form of spotapi/authority_table.h.
#
# The file has one line per name, "<service> <authority>": each service of
# the project's table by its full name ("bosdyn.api.LeaseService"), and
# "remote-mission" for the authority the agent registers its remote-mission
# servers with. Blank lines and lines starting with "#" are skipped. Every
# name must be there once; a missing, unknown or repeated one stops the
# configuration, naming it. The rules between the names (the lease and
# directory-registration services at the directory's authority, the camera
# payload's services at one) are checked when the table is compiled.
#
#   tarvo_spot_authority_table(<project table header> <file> <output header>)
#
# It also runs as a script, for the check of the file alone:
#   cmake -DTABLE=<header> -DFILE=<file> -DOUTPUT=<header> -P authorities.cmake
function(tarvo_spot_authority_table table file output)
  file(STRINGS ${table} _lines REGEX "ServiceAuthority{\"")
  set(_services)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "ServiceAuthority{\"([^\"]+)\"")
      list(APPEND _services ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT _services)
    message(FATAL_ERROR "Spot authorities: no service in ${table}")
  endif()
  set(_known ${_services} remote-mission)

  if(NOT EXISTS ${file})
    message(FATAL_ERROR "Spot authorities: the file ${file} does not exist")
  endif()
  file(STRINGS ${file} _rows)
  set(_errors)
  set(_seen)
  set(_row 0)
  foreach(_text IN LISTS _rows)
    math(EXPR _row "${_row} + 1")
    string(STRIP "${_text}" _text)
    if(_text STREQUAL "" OR _text MATCHES "^#")
      continue()
    endif()
    if(NOT _text MATCHES "^([^ \t]+)[ \t]+([^ \t]+)$")
      list(APPEND _errors "line ${_row}: not \"<service> <authority>\": ${_text}")
      continue()
    endif()
    set(_name ${CMAKE_MATCH_1})
    set(_authority ${CMAKE_MATCH_2})
    if(NOT _name IN_LIST _known)
      list(APPEND _errors "line ${_row}: unknown service ${_name}")
      continue()
    endif()
    if(_name IN_LIST _seen)
      list(APPEND _errors "line ${_row}: ${_name} is named twice")
      continue()
    endif()
    # A name a TLS certificate can carry; nothing that would end the C++
    # text it becomes.
    if(NOT _authority MATCHES "^[A-Za-z0-9._:-]+$")
      list(APPEND _errors "line ${_row}: the authority of ${_name} is not a host name: ${_authority}")
      continue()
    endif()
    list(APPEND _seen ${_name})
    string(REPLACE "." "_" _key "${_name}")
    string(REPLACE "-" "_" _key "${_key}")
    set(_authority_${_key} ${_authority})
  endforeach()
  foreach(_name IN LISTS _known)
    if(NOT _name IN_LIST _seen)
      list(APPEND _errors "no authority for ${_name}")
    endif()
  endforeach()
  if(_errors)
    list(JOIN _errors "\n  " _text)
    message(FATAL_ERROR "Spot authorities in ${file}:\n  ${_text}")
  endif()

  set(_out "// Generated from ${file} at configure time: the robot's own authorities.\n")
  string(APPEND _out "#pragma once\n\n#include <array>\n#include <string_view>\n\nnamespace tarvo::spotapi {\n\n")
  string(APPEND _out "struct ServiceAuthority {\n  std::string_view service;\n  std::string_view authority;\n};\n\n")
  string(APPEND _out "inline constexpr std::string_view kRemoteMissionAuthority = \"${_authority_remote_mission}\";\n\n")
  string(APPEND _out "inline constexpr std::array kServiceAuthorities = {\n")
  foreach(_name IN LISTS _services)
    string(REPLACE "." "_" _key "${_name}")
    string(REPLACE "-" "_" _key "${_key}")
    string(APPEND _out "    ServiceAuthority{\"${_name}\", \"${_authority_${_key}}\"},\n")
  endforeach()
  string(APPEND _out "};\n\n}  // namespace tarvo::spotapi\n")
  set(_old "")
  if(EXISTS ${output})
    file(READ ${output} _old)
  endif()
  if(NOT _old STREQUAL _out)
    file(WRITE ${output} "${_out}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tarvo_spot_authority_table(${TABLE} ${FILE} ${OUTPUT})
endif()
