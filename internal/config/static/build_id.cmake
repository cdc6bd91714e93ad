# Writes the build identity stamp: a source file defining
# tarvo_build_identity(), which answers the build identifier of the program.
# Run at every build (cmake -P) with:
#   SOURCE_DIR  the source tree; its commit is the identifier when the tree is
#               a git checkout of its own (not a directory inside another
#               repository), empty otherwise
#   FIXED_ID    an identifier given to the build (TARVO_BUILD_ID); used as it
#               is when not empty, and git is not asked
#   OUTPUT      the stamp file
# The file is written only when its text changes, so that a build whose
# commit has not moved compiles and links nothing again.
cmake_minimum_required(VERSION 3.25)

set(_id "${FIXED_ID}")
if(_id STREQUAL "")
  find_program(_git git)
  if(_git)
    execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
      OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _top_status)
    file(REAL_PATH "${SOURCE_DIR}" _source)
    if(_top_status EQUAL 0 AND NOT _top STREQUAL "")
      file(REAL_PATH "${_top}" _top)
    endif()
    if(_top_status EQUAL 0 AND _top STREQUAL _source)
      execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" rev-parse HEAD
        OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _head_status)
      if(_head_status EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
        set(_id "${_head}")
      endif()
    endif()
  endif()
endif()
# Only characters that need no escaping in a C++ string literal.
string(REGEX REPLACE "[^A-Za-z0-9._+:-]" "" _id "${_id}")

set(_text "// Generated at build time; do not edit.
extern \"C\" const char* tarvo_build_identity() noexcept;
extern \"C\" const char* tarvo_build_identity() noexcept { return \"${_id}\"; }
")
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUTPUT}" "${_text}")
endif()
