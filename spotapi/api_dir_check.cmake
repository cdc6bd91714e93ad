# Builds the robot's API libraries from copies of this folder's definitions
# in another directory, as a deployment with its own copy of the robot's
# definitions does (TARVO_SPOT_API_DIR), and checks that a copy lacking a
# name the code uses is refused at configure time, naming it.
#
#   cmake -DWORK_DIR=<dir> -DGENERATOR=Ninja -P api_dir_check.cmake
#
# WORK_DIR is emptied first and removed at the end.
cmake_minimum_required(VERSION 3.25)

get_filename_component(_spotapi ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# copy(<name>): the definitions, as a copy of their own at WORK_DIR/<name>.
function(copy name)
  file(COPY ${_spotapi}/bosdyn DESTINATION ${WORK_DIR}/${name})
endfunction()

# configure(<name> <result var> <output var> [<option> ...]): the API from
# the copy WORK_DIR/<name> when there is one, else from spotapi/.
function(configure name result output)
  set(_options ${ARGN})
  if(IS_DIRECTORY ${WORK_DIR}/${name})
    list(APPEND _options -DTARVO_SPOT_API_DIR=${WORK_DIR}/${name})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_spotapi}/api-dir-check -B ${WORK_DIR}/build-${name} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Debug ${_options}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${result} ${_result} PARENT_SCOPE)
  set(${output} "${_out}${_err}" PARENT_SCOPE)
endfunction()

# build(<name> <target> <result var> <output var>)
function(build name target result output)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-${name} --target ${target} -j 2
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${result} ${_result} PARENT_SCOPE)
  set(${output} "${_out}${_err}" PARENT_SCOPE)
endfunction()

set(_failures)

# An exact copy builds: protoc generates from it, and the generated files
# compile.
copy(exact)
configure(exact _result _output)
if(NOT _result EQUAL 0)
  list(APPEND _failures "an exact copy does not configure:\n${_output}")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-exact --target tarvo_proto_spot_lease -j 2
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    list(APPEND _failures "an exact copy does not build:\n${_out}${_err}")
  endif()
endif()

# A copy with one message the code uses renamed is refused by name.
copy(renamed)
file(READ ${WORK_DIR}/renamed/bosdyn/api/lease.proto _lease)
string(REPLACE "RetainLeaseRequest" "KeepLeaseRequest" _lease "${_lease}")
file(WRITE ${WORK_DIR}/renamed/bosdyn/api/lease.proto "${_lease}")
configure(renamed _result _output)
if(_result EQUAL 0)
  list(APPEND _failures "a copy without RetainLeaseRequest configures")
elseif(NOT _output MATCHES "RetainLeaseRequest")
  list(APPEND _failures "the refusal of a copy without RetainLeaseRequest does not name it:\n${_output}")
endif()

# A copy whose message lacks a field the code reads is refused by name.
copy(field)
file(READ ${WORK_DIR}/field/bosdyn/api/lease.proto _lease)
string(REGEX REPLACE "([ \t])sequence([ \t]*=)" "\\1sequence_numbers\\2" _changed "${_lease}")
if(_changed STREQUAL _lease)
  list(APPEND _failures "lease.proto has no field sequence to rename")
else()
  file(WRITE ${WORK_DIR}/field/bosdyn/api/lease.proto "${_changed}")
  configure(field _result _output)
  if(_result EQUAL 0)
    list(APPEND _failures "a copy without the field sequence configures")
  elseif(NOT _output MATCHES "field sequence")
    list(APPEND _failures "the refusal of a copy without the field sequence does not name it:\n${_output}")
  endif()
endif()

# The service authorities: a deployment's own file replaces the project's
# table as a whole. Its lines start from the project's table, printed by the
# program that compiles it, with every authority renamed.
configure(authorities-default _result _output)
if(NOT _result EQUAL 0)
  list(APPEND _failures "the project's own authorities do not configure:\n${_output}")
else()
  build(authorities-default tarvo_spot_authorities_print _result _output)
  execute_process(COMMAND ${WORK_DIR}/build-authorities-default/tarvo_spot_authorities_print
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _table)
  if(NOT _result EQUAL 0 OR NOT _table MATCHES "bosdyn.api.LeaseService directory.spot-api.tarvo")
    list(APPEND _failures "the project's authority table does not print:\n${_output}${_table}")
  endif()
endif()
# authorities(<name> <table text>): a deployment's file, configured and
# built; <name>_result, <name>_output and <name>_printed for the cases.
function(authorities name text)
  file(WRITE ${WORK_DIR}/${name}.txt "${text}")
  configure(${name} _result _output -DTARVO_SPOT_AUTHORITIES=${WORK_DIR}/${name}.txt)
  set(_printed "")
  if(_result EQUAL 0)
    build(${name} tarvo_spot_authorities_print _result _output)
    if(_result EQUAL 0)
      execute_process(COMMAND ${WORK_DIR}/build-${name}/tarvo_spot_authorities_print OUTPUT_VARIABLE _printed)
    endif()
  endif()
  set(${name}_result ${_result} PARENT_SCOPE)
  set(${name}_output "${_output}" PARENT_SCOPE)
  set(${name}_printed "${_printed}" PARENT_SCOPE)
endfunction()
string(REPLACE ".spot-api.tarvo" ".robot.example" _own "${_table}")
string(REPLACE "remote-mission remote-mission" "remote-mission tablet.robot.example" _own "${_own}")
# A whole table, in another order, with comments: it is what the build uses.
string(REGEX REPLACE "^([^\n]*\n)(.*)$" "# the robot's names\n\n\\2\\1" _reordered "${_own}")
authorities(own "${_reordered}")
if(NOT own_result EQUAL 0)
  list(APPEND _failures "a deployment's whole authority table does not build:\n${own_output}")
elseif(NOT own_printed STREQUAL _own)
  list(APPEND _failures "the build does not use the deployment's authorities:\n${own_printed}\nnot\n${_own}")
endif()
# A table that lacks a service, names an unknown one or one twice, or gives
# something other than a host name is refused at configure time, naming it.
string(REGEX REPLACE "bosdyn.api.EstopService [^\n]*\n" "" _missing "${_own}")
authorities(missing "${_missing}")
string(REPLACE "bosdyn.api.EstopService" "bosdyn.api.EStopService" _unknown "${_own}")
authorities(unknown "${_unknown}")
authorities(twice "${_own}bosdyn.api.PowerService power2.robot.example\n")
string(REPLACE "estop.robot.example" "estop\\\"x.robot.example" _quoted "${_own}")
authorities(quoted "${_quoted}")
foreach(_case "missing;no authority for bosdyn.api.EstopService" "unknown;unknown service bosdyn.api.EStopService"
              "twice;bosdyn.api.PowerService is named twice" "quoted;the authority of bosdyn.api.EstopService is not a host name")
  list(GET _case 0 _name)
  list(GET _case 1 _text)
  if(${_name}_result EQUAL 0)
    list(APPEND _failures "a table with a fault (${_name}) builds")
  elseif(NOT ${_name}_output MATCHES "${_text}")
    list(APPEND _failures "the refusal of a table with a fault (${_name}) does not say \"${_text}\":\n${${_name}_output}")
  endif()
endforeach()
# A table whose lease service is not at the directory's authority does not
# compile, with the rule it breaks.
string(REGEX REPLACE "bosdyn.api.LeaseService [^\n]*" "bosdyn.api.LeaseService lease.robot.example" _apart "${_own}")
authorities(apart "${_apart}")
if(apart_result EQUAL 0)
  list(APPEND _failures "a table with the lease apart from the directory builds")
elseif(NOT apart_output MATCHES "share the directory's authority")
  list(APPEND _failures "the refusal of a lease apart from the directory does not give the rule:\n${apart_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(_failures)
  list(JOIN _failures "\n\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "the robot's API builds from a copy of its definitions and a deployment's own authorities, and a copy without a used name or a table with a fault is refused")
