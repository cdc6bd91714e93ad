// actionlib's C++ side of the ROS actions benchmark (ros_actions_bench.cpp):
// a program of its own because Debian's generated message headers compile
// only as C++17, and because roscpp is one node per process.
//
//   tarvo_roscpp_action_peer ACTION
//       waits for the move_base_msgs/MoveBase server on ACTION, prints
//       "ready"; for each line "go N" of its standard input sends N goals
//       one after the other with the SimpleActionClient, each to its end,
//       and prints "done N OK NANOS" (the goals that succeeded and the
//       steady clock's nanoseconds the N goals took); it ends at the
//       input's end
//
// The ROS environment (ROS_MASTER_URI, ROS_IP) comes from the caller.
#include <actionlib/client/simple_action_client.h>
#include <move_base_msgs/MoveBaseAction.h>
#include <ros/ros.h>

#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tarvo_roscpp_action_peer ACTION\n";
    return 2;
  }
  ros::init(argc, argv, "roscpp_action_client", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  actionlib::SimpleActionClient<move_base_msgs::MoveBaseAction> client(argv[1], true);
  if (!client.waitForServer(ros::Duration(30.0))) {
    std::cout << "no server" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string word; std::cin >> word;) {
    if (word != "go") {
      continue;
    }
    int n = 0;
    std::cin >> n;
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      move_base_msgs::MoveBaseGoal goal;
      goal.target_pose.header.frame_id = "succeed";
      const actionlib::SimpleClientGoalState state =
          client.sendGoalAndWait(goal, ros::Duration(10.0), ros::Duration(1.0));
      ok += state == actionlib::SimpleClientGoalState::SUCCEEDED ? 1 : 0;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "done " << n << " " << ok << " " << took.count() << std::endl;
  }
  return 0;
}
