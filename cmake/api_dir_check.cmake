# Builds a device API's schema library from a copy of its folder's
# definitions in another directory, as a deployment with its own copy of the
# device's definitions does, and checks that a copy lacking a file or a name
# the code uses is refused at configure time, naming it. Included by the
# API folder's own api_dir_check.cmake, which sets:
#
#   API          the API folder (its api-dir-check/ project builds the copy)
#   COPY         the folder of definitions under API that a copy holds
#   OPTION       the cache variable naming the copy (TARVO_<X>_API_DIR)
#   TARGET       a target of the api-dir-check project that compiles files
#                generated from the copy
#   RENAME_FILE  a definition file (under API) holding a message the code uses
#   RENAME_FROM  that message's name, RENAME_TO another name for it
#   REMOVE_FILE  a definition file (under API) the code uses
#   WHAT         the API in words, for the closing line
#
#   cmake -DWORK_DIR=<dir> -DGENERATOR=Ninja -P <API>/api_dir_check.cmake
#
# WORK_DIR is emptied first and removed at the end.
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
  file(COPY ${API}/${COPY} DESTINATION ${WORK_DIR}/${name})
endfunction()

# configure(<name> <result var> <output var>): the API from the copy
# WORK_DIR/<name>.
function(configure name result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${API}/api-dir-check -B ${WORK_DIR}/build-${name} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Debug -D${OPTION}=${WORK_DIR}/${name}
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
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-exact --target ${TARGET} -j 2
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    list(APPEND _failures "an exact copy does not build:\n${_out}${_err}")
  endif()
endif()

# A copy with one message the code uses renamed is refused by name.
get_filename_component(_rename_name ${RENAME_FILE} NAME)
copy(renamed)
file(READ ${WORK_DIR}/renamed/${RENAME_FILE} _text)
string(REPLACE "${RENAME_FROM}" "${RENAME_TO}" _changed "${_text}")
if(_changed STREQUAL _text)
  list(APPEND _failures "${_rename_name} has no ${RENAME_FROM} to rename")
else()
  file(WRITE ${WORK_DIR}/renamed/${RENAME_FILE} "${_changed}")
  configure(renamed _result _output)
  if(_result EQUAL 0)
    list(APPEND _failures "a copy without ${RENAME_FROM} configures")
  elseif(NOT _output MATCHES "${_rename_name} has no message ${RENAME_FROM}")
    list(APPEND _failures "the refusal of a copy without ${RENAME_FROM} does not name it:\n${_output}")
  endif()
endif()

# A copy without one of the files is refused, naming the file.
get_filename_component(_remove_name ${REMOVE_FILE} NAME)
copy(partial)
file(REMOVE ${WORK_DIR}/partial/${REMOVE_FILE})
configure(partial _result _output)
if(_result EQUAL 0)
  list(APPEND _failures "a copy without ${_remove_name} configures")
elseif(NOT _output MATCHES "the file ${REMOVE_FILE} is missing")
  list(APPEND _failures "the refusal of a copy without ${_remove_name} does not name it:\n${_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(_failures)
  list(JOIN _failures "\n\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "${WHAT} builds from a copy of its definitions, and a copy without a used file or name is refused")
