// The MAVLink common message set (common.xml, with the files it includes
// merged in), embedded into the program at build time. NOTICE.md beside it
// says where it comes from and carries its licence.
#pragma once

#include <string_view>

namespace tarvo::mavwire {

// The text of common.xml.
std::string_view CommonDefinitions();

}  // namespace tarvo::mavwire
