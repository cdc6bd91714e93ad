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

# configure(<name> <result var> <output var>)
function(configure name result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_spotapi}/api-dir-check -B ${WORK_DIR}/build-${name} -G ${GENERATOR}
      -DTARVO_SPOT_API_DIR=${WORK_DIR}/${name} -DCMAKE_BUILD_TYPE=Debug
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

file(REMOVE_RECURSE ${WORK_DIR})
if(_failures)
  list(JOIN _failures "\n\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "the robot's API builds from a copy of its definitions, and a copy without a used name is refused")
