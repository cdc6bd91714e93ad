// Registration of every wire schema of the agent in the process-wide
// descriptor registry (the generated pool), so that schemas, messages and
// enums resolve by name whether or not a component speaks them.
#pragma once

namespace tarvo::protoshelf {

// Makes sure every schema file is linked into the program and built in the
// generated pool. Call once at start-up; later calls do nothing new.
void RegisterAllSchemas();

}  // namespace tarvo::protoshelf
