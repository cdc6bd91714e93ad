# Builds the scanner's API libraries from a copy of this folder's
# definitions in another directory, as a deployment with its own copy of the
# scanner's definitions does (TARVO_BLKARC_API_DIR), and checks that a copy
# lacking a file or a name the code uses is refused at configure time,
# naming it.
#
#   cmake -DWORK_DIR=<dir> -DGENERATOR=Ninja -P api_dir_check.cmake
#
# WORK_DIR is emptied first and removed at the end.
cmake_minimum_required(VERSION 3.25)

get_filename_component(_blkarcapi ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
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
  file(COPY ${_blkarcapi}/api DESTINATION ${WORK_DIR}/${name})
endfunction()

# configure(<name> <result var> <output var>): the API from the copy
# WORK_DIR/<name>.
function(configure name result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_blkarcapi}/api-dir-check -B ${WORK_DIR}/build-${name} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Debug -DTARVO_BLKARC_API_DIR=${WORK_DIR}/${name}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  # CMake wraps its messages: white space read as one blank.
  string(REGEX REPLACE "[ \t\r\n]+" " " _text "${_out}${_err}")
  set(${result} ${_result} PARENT_SCOPE)
  set(${output} "${_text}" PARENT_SCOPE)
endfunction()

set(_failures)

# An exact copy builds: protoc generates from it, and the generated files
# compile.
copy(exact)
configure(exact _result _output)
if(NOT _result EQUAL 0)
  list(APPEND _failures "an exact copy does not configure:\n${_output}")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-exact --target tarvo_proto_blkarc_system -j 2
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    list(APPEND _failures "an exact copy does not build:\n${_out}${_err}")
  endif()
endif()

# A copy with one message the code uses renamed is refused by name.
copy(renamed)
file(READ ${WORK_DIR}/renamed/api/blk/storage.proto _storage)
string(REPLACE "DiskStatusResponse" "DiskStatus" _changed "${_storage}")
if(_changed STREQUAL _storage)
  list(APPEND _failures "storage.proto has no DiskStatusResponse to rename")
else()
  file(WRITE ${WORK_DIR}/renamed/api/blk/storage.proto "${_changed}")
  configure(renamed _result _output)
  if(_result EQUAL 0)
    list(APPEND _failures "a copy without DiskStatusResponse configures")
  elseif(NOT _output MATCHES "storage.proto has no message DiskStatusResponse")
    list(APPEND _failures "the refusal of a copy without DiskStatusResponse does not name it:\n${_output}")
  endif()
endif()

# A copy without the scan library is refused, naming the file.
copy(partial)
file(REMOVE ${WORK_DIR}/partial/api/blk/scanlibrary/scanlibrary.proto)
configure(partial _result _output)
if(_result EQUAL 0)
  list(APPEND _failures "a copy without scanlibrary.proto configures")
elseif(NOT _output MATCHES "the file api/blk/scanlibrary/scanlibrary.proto is missing")
  list(APPEND _failures "the refusal of a copy without scanlibrary.proto does not name it:\n${_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(_failures)
  list(JOIN _failures "\n\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "the scanner's API builds from a copy of its definitions, and a copy without a used file or name is refused")
