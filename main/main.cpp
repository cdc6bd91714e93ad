#include <cstdio>
#include <cstdlib>

#include "main/entry.h"

int main(int argc, char** argv) {
  tarvo::entry::SetupLogOutput();
  const int status = tarvo::entry::Main(argc, argv);
  // Components are not waited for: the process ends while they may still run.
  std::fflush(nullptr);
  std::_Exit(status);
}
