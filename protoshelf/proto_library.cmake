# Code generation for the wire schemas: tarvo_proto_library() compiles .proto
# files with protoc (messages) and the gRPC plugin (services) into one
# library per schema package. Included by every directory that holds schemas.
#
# The generated code goes to the build tree only (<build>/gen/<directory>/...),
# is compiled without the tree's warnings (protoc's output is not warning clean)
# and shares one precompiled header of the protobuf and gRPC headers.

include_guard(GLOBAL)

# Protobuf and gRPC are found once, in the top directory.
# Where protoc finds the well-known types (google/protobuf/*.proto).
set(TARVO_PROTOBUF_IMPORT_DIR ${Protobuf_INCLUDE_DIR} CACHE INTERNAL "")

# Compile options of generated code: the tree's options without warnings and
# without the address and undefined-behaviour sanitizers. Instrumenting the
# generated code triples its compile time (measured: 45 s instead of 15 s for
# one service file) and adds little: it is protoc's output over the
# uninstrumented libprotobuf. Programs still link the sanitizer run time and
# our own code stays instrumented.
function(_tarvo_proto_compile_options target)
  get_target_property(_opts ${target} COMPILE_OPTIONS)
  if(_opts)
    list(FILTER _opts EXCLUDE REGEX "^-fsanitize=address|^-fno-sanitize-recover")
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${_opts}")
  endif()
  target_compile_options(${target} PRIVATE -w)
endfunction()

add_library(tarvo_proto_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/proto_pch.cpp)
target_link_libraries(tarvo_proto_pch PUBLIC protobuf::libprotobuf gRPC::grpc++)
_tarvo_proto_compile_options(tarvo_proto_pch)
target_precompile_headers(tarvo_proto_pch PRIVATE
  <string> <vector> <memory> <limits>
  <google/protobuf/arena.h> <google/protobuf/arenastring.h> <google/protobuf/descriptor.h>
  <google/protobuf/descriptor.pb.h> <google/protobuf/empty.pb.h>
  <google/protobuf/extension_set.h> <google/protobuf/generated_enum_reflection.h>
  <google/protobuf/generated_message_bases.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/generated_message_util.h> <google/protobuf/io/coded_stream.h>
  <google/protobuf/map.h> <google/protobuf/map_entry.h> <google/protobuf/map_field_inl.h>
  <google/protobuf/message.h> <google/protobuf/reflection_ops.h> <google/protobuf/repeated_field.h>
  <google/protobuf/unknown_field_set.h> <google/protobuf/wire_format.h>
  <grpcpp/grpcpp.h> <grpcpp/impl/codegen/async_stream.h> <grpcpp/impl/codegen/async_unary_call.h>
  <grpcpp/impl/codegen/client_callback.h> <grpcpp/impl/codegen/method_handler.h>
  <grpcpp/impl/codegen/rpc_service_method.h> <grpcpp/impl/codegen/server_callback_handlers.h>
  <grpcpp/impl/codegen/sync_stream.h>)

# _tarvo_protoc(<target> <root> <out> cpp|grpc <imports> <file> ...): protoc
# on each file (an absolute path below root) with the import directories in
# their order, the outputs named by the file's path below root; they are
# sources of target and gathered in the global property
# TARVO_PROTO_GENERATED.
function(_tarvo_protoc target root out language imports)
  set(_path)
  foreach(_dir IN LISTS imports)
    list(APPEND _path -I ${_dir})
  endforeach()
  foreach(_proto IN LISTS ARGN)
    file(RELATIVE_PATH _rel ${root} ${_proto})
    string(REGEX REPLACE "[.]proto$" "" _stem ${_rel})
    if(language STREQUAL "cpp")
      set(_outputs ${out}/${_stem}.pb.h ${out}/${_stem}.pb.cc)
      set(_flags --cpp_out ${out})
      set(_tools protobuf::protoc)
    else()
      set(_outputs ${out}/${_stem}.grpc.pb.h ${out}/${_stem}.grpc.pb.cc)
      set(_flags --grpc_out ${out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      set(_tools protobuf::protoc gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(OUTPUT ${_outputs}
      COMMAND protobuf::protoc ARGS ${_flags} ${_path} ${_proto}
      DEPENDS ${_proto} ${_tools}
      COMMENT "Running ${language} protocol buffer compiler on ${_rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${_outputs})
    set_property(GLOBAL APPEND PROPERTY TARVO_PROTO_GENERATED ${_outputs})
  endforeach()
endfunction()

# tarvo_proto_library(NAME <target> PROTOS <file> ... [GRPC <file> ...] [DEPS <target> ...]
#                     [IMPORT_ROOT <dir>])
#   PROTOS: schema files, named relative to the calling directory; that
#           directory is the import root, so a file's registered name is its
#           path below it (protoshelf/uri/v1/uri.proto is "uri/v1/uri.proto").
#   IMPORT_ROOT: another import root instead of the calling directory (PROTOS
#           and GRPC then name files below it, by absolute path); the output
#           still goes to the calling directory's place in the build tree.
#   GRPC:   the files among PROTOS that declare services.
#   DEPS:   schema libraries whose files these import.
# Consumers include "<directory>/<file>.pb.h" (and .grpc.pb.h), for example
# "protoshelf/uri/v1/uri.pb.h" or "quoits/quoits.grpc.pb.h".
function(tarvo_proto_library)
  cmake_parse_arguments(A "" "NAME;IMPORT_ROOT" "PROTOS;GRPC;DEPS" ${ARGN})
  file(RELATIVE_PATH _rel ${TARVO_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_gen_root ${CMAKE_BINARY_DIR}/gen)
  set(_out ${_gen_root}/${_rel})
  file(MAKE_DIRECTORY ${_out})
  set(_root ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_IMPORT_ROOT)
    set(_root ${A_IMPORT_ROOT})
  endif()

  set(_imports ${_root})
  foreach(_dep IN LISTS A_DEPS)
    get_target_property(_dir ${_dep} TARVO_PROTO_IMPORT_DIR)
    list(APPEND _imports ${_dir})
  endforeach()
  list(APPEND _imports ${TARVO_PROTOBUF_IMPORT_DIR})
  list(REMOVE_DUPLICATES _imports)

  # Static or shared as the tree's other libraries: a schema's descriptors
  # register themselves when the library loads, so each schema library is
  # in a program once, never copied into two shared libraries.
  add_library(${A_NAME} ${TARVO_LIBRARY_TYPE})
  get_filename_component(_root_abs ${_root} ABSOLUTE)
  if(_root_abs STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    protobuf_generate(TARGET ${A_NAME} LANGUAGE cpp
      PROTOS ${A_PROTOS} IMPORT_DIRS ${_imports} PROTOC_OUT_DIR ${_out})
    if(A_GRPC)
      protobuf_generate(TARGET ${A_NAME} LANGUAGE grpc
        GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
        PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
        PROTOS ${A_GRPC} IMPORT_DIRS ${_imports} PROTOC_OUT_DIR ${_out})
    endif()
  else()
    # protobuf_generate puts the calling directory first on protoc's path,
    # where files of the same names would shadow the import root's: the
    # root's files are generated with the root alone in front.
    _tarvo_protoc(${A_NAME} ${_root_abs} ${_out} cpp "${_imports}" ${A_PROTOS})
    if(A_GRPC)
      _tarvo_protoc(${A_NAME} ${_root_abs} ${_out} grpc "${_imports}" ${A_GRPC})
    endif()
  endif()

  set_target_properties(${A_NAME} PROPERTIES TARVO_PROTO_IMPORT_DIR ${_root})
  # SYSTEM: code that includes generated headers keeps its own warnings on.
  target_include_directories(${A_NAME} SYSTEM PUBLIC ${_gen_root} ${_out})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} protobuf::libprotobuf gRPC::grpc++)
  _tarvo_proto_compile_options(${A_NAME})
  target_precompile_headers(${A_NAME} REUSE_FROM tarvo_proto_pch)
endfunction()
