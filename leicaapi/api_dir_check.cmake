# Builds the scanner's API libraries from a copy of this folder's
# definitions in another directory, as a deployment with its own copy of the
# scanner's definitions does (TARVO_LEICA_API_DIR), and checks that a copy
# lacking a file or a name the code uses is refused at configure time,
# naming it (cmake/api_dir_check.cmake).
#
#   cmake -DWORK_DIR=<dir> -DGENERATOR=Ninja -P api_dir_check.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(API ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(COPY api)
set(OPTION TARVO_LEICA_API_DIR)
set(TARGET tarvo_proto_leica_system)
set(RENAME_FILE api/blk/storage.proto)
set(RENAME_FROM DiskStatusResponse)
set(RENAME_TO DiskStatus)
set(REMOVE_FILE api/blk/scanlibrary/scanlibrary.proto)
set(WHAT "the scanner's API")
include(${API}/../cmake/api_dir_check.cmake)
