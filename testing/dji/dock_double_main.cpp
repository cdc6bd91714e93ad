// tarvo-dock-double: the dock double as a program, for running the agent's
// DJI layer by hand against a local broker. It connects to the broker on
// 127.0.0.1 at the given port as the dock, answers services and property
// sets with its defaults, and sends the dock's OSD every second until it is
// interrupted.
//
//   tarvo-dock-double PORT [DOCK_SN [AIRCRAFT_SN [USER PASSWORD]]]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "testing/dji/dock_double.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  const logging::Logger log = logging::Root();
  if (argc < 2) {
    log.error("usage: tarvo-dock-double PORT [DOCK_SN [AIRCRAFT_SN [USER PASSWORD]]]");
    return 2;
  }
  dji::testing::DockDoubleOptions options;
  options.Port = std::atoi(argv[1]);
  if (argc > 2) {
    options.DockSn = argv[2];
  }
  if (argc > 3) {
    options.AircraftSn = argv[3];
  }
  if (argc > 5) {
    options.User = argv[4];
    options.Password = argv[5];
  }
  auto dock = dji::testing::DockDouble::Start(options);
  if (!dock) {
    log.error("failed to start dock double", {{"err", dock.error()}});
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  log.info("dock double running", {{"dock", options.DockSn}, {"aircraft", options.AircraftSn}});
  while (!g_stop.load()) {
    if (auto s = (*dock)->PublishOsd(); !s) {
      log.warn("failed to publish osd", {{"err", s.error()}});
    }
    (void)Context::Background().wait_for(std::chrono::seconds(1));
    if (g_stop.load()) {
      break;
    }
  }
  log.info("dock double stopped");
  return 0;
}
