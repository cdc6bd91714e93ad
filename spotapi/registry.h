// Every file of the robot's API schemas, linked into the program: a program
// that looks the schemas up by name (the robot double, which serves every
// service) calls AllFiles() so that none of them is left out of the link.
#pragma once

#include <vector>

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace tarvo::spotapi {

std::vector<const google::protobuf::FileDescriptor*> AllFiles();

}  // namespace tarvo::spotapi
