# Builds the legged robot's API library from a copy of this folder's
# definitions in another directory, as a deployment with its own copy of the
# robot's definitions does (TARVO_ANYBOTICS_API_DIR), and checks that a copy
# lacking a file or a name the code uses is refused at configure time,
# naming it (cmake/api_dir_check.cmake).
#
#   cmake -DWORK_DIR=<dir> -DGENERATOR=Ninja -P api_dir_check.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(API ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(COPY anymal_api_proto)
set(OPTION TARVO_ANYBOTICS_API_DIR)
set(TARGET tarvo_proto_anybotics_power_cut)
set(RENAME_FILE anymal_api_proto/power_cut.proto)
set(RENAME_FROM PowerCutRequest)
set(RENAME_TO CutRequest)
set(REMOVE_FILE anymal_api_proto/liveview.proto)
set(WHAT "the robot's API")
include(${API}/../cmake/api_dir_check.cmake)
