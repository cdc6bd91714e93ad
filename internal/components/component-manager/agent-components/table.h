// The sets of the kind table, as the configure step writes them from
// kind_table.txt (agent_components_table.cpp in the build tree). Only
// agent_components.cpp and the table's test read them.
#pragma once

#include <string>
#include <vector>

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::agent_components::table {

// Each set in its own order; a set that this build leaves out is empty.
std::vector<factory::DefinitionPtr> always();
std::vector<factory::DefinitionPtr> edgeLinux();
std::vector<factory::DefinitionPtr> edgePosix();
std::vector<factory::DefinitionPtr> edge();

// The kind folders (int/<kind>, ext/<kind>) of this build by kind name: the
// folder of every line whose set is in this build, then every folder that
// has no line at all.
std::vector<std::string> KindFolders();

}  // namespace tarvo::agent_components::table
