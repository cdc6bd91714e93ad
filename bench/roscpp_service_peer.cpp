// roscpp's side of the ROS services benchmark (roswire_services_bench.cpp):
// a program of its own because Debian's generated service headers compile
// only as C++17, and because roscpp is one node per process.
//
//   tarvo_roscpp_service_peer serve SERVICE
//       serves std_srvs/SetBool on SERVICE (success true, the message
//       "on"), prints "ready" and serves until its input ends
//   tarvo_roscpp_service_peer call
//       prints "ready"; for each line "go SERVICE N" of its standard input
//       calls SERVICE N times, one connection a call as the agent's client
//       does, and prints "done N OK NANOS" (the calls that succeeded and
//       the steady clock's nanoseconds the N calls took); it ends at the
//       input's end
//
// The ROS environment (ROS_MASTER_URI, ROS_IP) comes from the caller.
#include <ros/ros.h>
#include <std_srvs/SetBool.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

namespace {

bool SetBool(std_srvs::SetBool::Request&, std_srvs::SetBool::Response& res) {
  res.success = true;
  res.message = "on";
  return true;
}

int Serve(const std::string& service) {
  ros::NodeHandle handle;
  ros::ServiceServer server = handle.advertiseService(service, &SetBool);
  ros::AsyncSpinner spinner(1);
  spinner.start();
  std::cout << "ready" << std::endl;
  for (std::string word; std::cin >> word;) {
  }
  return 0;
}

int Call() {
  ros::NodeHandle handle;
  std::cout << "ready" << std::endl;
  for (std::string word; std::cin >> word;) {
    if (word != "go") {
      continue;
    }
    std::string service;
    int n = 0;
    std::cin >> service >> n;
    ros::ServiceClient client = handle.serviceClient<std_srvs::SetBool>(service, false);
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      std_srvs::SetBool call;
      call.request.data = true;
      ok += client.call(call) && call.response.success ? 1 : 0;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "done " << n << " " << ok << " " << took.count() << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tarvo_roscpp_service_peer serve SERVICE | call\n";
    return 2;
  }
  const std::string mode = argv[1];
  ros::init(argc, argv, mode == "serve" ? "roscpp_service_server" : "roscpp_service_client",
            ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  if (mode == "serve" && argc == 3) {
    return Serve(argv[2]);
  }
  return Call();
}
