// Prints the authority table a build compiled, one "<service> <authority>"
// line per name, as a deployment's authorities file holds them.
#include <cstdio>

#include "spotapi/authorities.h"

int main() {
  for (const tarvo::spotapi::ServiceAuthority& entry : tarvo::spotapi::kServiceAuthorities) {
    std::printf("%.*s %.*s\n", static_cast<int>(entry.service.size()), entry.service.data(),
                static_cast<int>(entry.authority.size()), entry.authority.data());
  }
  std::printf("remote-mission %.*s\n", static_cast<int>(tarvo::spotapi::kRemoteMissionAuthority.size()),
              tarvo::spotapi::kRemoteMissionAuthority.data());
  return 0;
}
