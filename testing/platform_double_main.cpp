// The platform test double as a program of its own, so that the agent can be
// run and registered on one machine without a cloud account: the platform's
// gRPC services and its REST API (accounts, personal access tokens, robots,
// token refresh) on 127.0.0.1, each on a port the system chooses.
//
//   tarvo-platform-double [--pat TOKEN] [--project ID]
//
// The double accepts the personal access token TOKEN (default "local-pat")
// for the project ID (default "local-project"). Once both servers listen it
// prints one line per address and then "ready":
//
//   grpc=127.0.0.1:40123
//   rest=http://127.0.0.1:40124
//   accounts=http://127.0.0.1:40124/users
//   redirect=http://127.0.0.1:40124/agent-login
//   ready
//
// and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "corelib/platform/platform.h"
#include "testing/platform_double.h"
#include "testing/platform_rest_api.h"

int main(int argc, char** argv) {
  std::string pat = "local-pat";
  std::string project = "local-project";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--pat" || arg == "--project") && i + 1 < argc) {
      (arg == "--pat" ? pat : project) = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--pat TOKEN] [--project ID]\n";
      return 2;
    }
  }
  // Taken over before the servers start, so that a stop signal never finds
  // them half made.
  auto signals = tarvo::platform::SetupSignals();

  auto platform = tarvo::testing::PlatformDouble::Start();
  if (!platform) {
    std::cerr << "failed to start the platform double: " << platform.error().what() << "\n";
    return 1;
  }
  tarvo::testing::PlatformRestApi api((*platform)->rest());
  api.AddPAT(pat, project);

  std::cout << "grpc=" << (*platform)->grpc_address() << "\n"
            << "rest=" << api.robots_url() << "\n"
            << "accounts=" << api.accounts_url() << "\n"
            << "redirect=" << api.redirect_url() << "\n"
            << "ready" << std::endl;

  (void)signals->receive();
  (*platform)->Stop();
  return 0;
}
