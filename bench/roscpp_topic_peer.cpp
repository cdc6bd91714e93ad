// roscpp's side of the ROS topics benchmark (roswire_topics_bench.cpp): a
// program of its own because Debian's generated message headers compile
// only as C++17, and because roscpp is one node per process.
//
//   tarvo_roscpp_topic_peer publish TOPIC KIND SUBSCRIBERS
//       advertises TOPIC (KIND "string1k", "string1m" or "cloud": a 1 KiB or
//       1 MiB std_msgs/String, a 640x480 sensor_msgs/PointCloud2), prints
//       "ready", then for each line "go N" of its standard input waits until
//       SUBSCRIBERS subscribers are connected, publishes N messages back to
//       back (its queue holds 10,000) and prints "sent N"; it ends at the
//       input's end
//   tarvo_roscpp_topic_peer subscribe TYPE TOPIC...
//       subscribes to each TOPIC (TYPE "string" or "cloud"), keeping every
//       message (a queue of 10,000; with TCP_NODELAY, which roscpp leaves
//       off unless asked), prints "ready"; for each line "report"
//       prints "count TOPIC N FIRST LAST" per topic (the steady clock's
//       nanoseconds of the first and last message since the last report)
//       and starts counting again; it ends at the input's end
//   tarvo_roscpp_topic_peer subscribe-newest TYPE TOPIC...
//       as subscribe, with a queue of one message (queue_size 1): a message
//       its callback has not taken when the next one comes is dropped
//
// The ROS environment (ROS_MASTER_URI, ROS_IP) comes from the caller.
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/String.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sensor_msgs::PointCloud2 Cloud() {
  sensor_msgs::PointCloud2 cloud;
  cloud.header.frame_id = "lidar";
  cloud.height = 480;
  cloud.width = 640;
  const char* names[] = {"x", "y", "z", "rgb"};
  for (int i = 0; i < 4; ++i) {
    sensor_msgs::PointField field;
    field.name = names[i];
    field.offset = 4 * i;
    field.datatype = i < 3 ? sensor_msgs::PointField::FLOAT32 : sensor_msgs::PointField::UINT32;
    field.count = 1;
    cloud.fields.push_back(field);
  }
  cloud.point_step = 16;
  cloud.row_step = 16 * cloud.width;
  cloud.data.resize(static_cast<std::size_t>(cloud.row_step) * cloud.height);
  for (std::size_t i = 0; i < cloud.data.size(); ++i) {
    cloud.data[i] = static_cast<std::uint8_t>(i * 37);
  }
  cloud.is_dense = true;
  return cloud;
}

int Publish(const std::string& topic, const std::string& kind, unsigned subscribers) {
  ros::NodeHandle handle;
  ros::AsyncSpinner spinner(1);
  spinner.start();
  ros::Publisher pub;
  std::string text;
  sensor_msgs::PointCloud2 cloud;
  if (kind == "cloud") {
    pub = handle.advertise<sensor_msgs::PointCloud2>(topic, 10000);
    cloud = Cloud();
  } else {
    pub = handle.advertise<std_msgs::String>(topic, 10000);
    text.assign(kind == "string1m" ? 1024 * 1024 : 1024, 'x');
  }
  std::cout << "ready" << std::endl;
  for (std::string word; std::cin >> word;) {
    if (word != "go") {
      continue;
    }
    int n = 0;
    std::cin >> n;
    while (pub.getNumSubscribers() < subscribers && ros::ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < n; ++i) {
      if (kind == "cloud") {
        pub.publish(cloud);
      } else {
        std_msgs::String message;
        message.data = text;
        pub.publish(message);
      }
    }
    std::cout << "sent " << n << std::endl;
  }
  return 0;
}

struct Count {
  std::int64_t n = 0, first = 0, last = 0;
};

int Subscribe(const std::string& type, const std::vector<std::string>& topics, std::uint32_t queue) {
  ros::NodeHandle handle;
  std::mutex mu;
  std::map<std::string, Count> counts;
  std::vector<ros::Subscriber> subs;
  for (const std::string& topic : topics) {
    counts[topic] = Count{};
    auto note = [&mu, &counts, topic] {
      const std::int64_t now = Now();
      std::lock_guard<std::mutex> lock(mu);
      Count& c = counts[topic];
      if (c.n++ == 0) {
        c.first = now;
      }
      c.last = now;
    };
    if (type == "cloud") {
      subs.push_back(handle.subscribe<sensor_msgs::PointCloud2>(
          topic, queue, [note](const sensor_msgs::PointCloud2::ConstPtr&) { note(); }, ros::VoidConstPtr(),
          ros::TransportHints().tcpNoDelay()));
    } else {
      subs.push_back(handle.subscribe<std_msgs::String>(topic, queue,
                                                        [note](const std_msgs::String::ConstPtr&) { note(); },
                                                        ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay()));
    }
  }
  ros::AsyncSpinner spinner(1);
  spinner.start();
  std::cout << "ready" << std::endl;
  for (std::string word; std::cin >> word;) {
    if (word != "report") {
      continue;
    }
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [topic, c] : counts) {
      std::cout << "count " << topic << " " << c.n << " " << c.first << " " << c.last << "\n";
      c = Count{};
    }
    std::cout << "end" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tarvo_roscpp_topic_peer publish TOPIC KIND SUBSCRIBERS | subscribe[-newest] TYPE TOPIC...\n";
    return 2;
  }
  const std::string mode = argv[1];
  ros::init(argc, argv, mode == "publish" ? "roscpp_publisher" : "roscpp_listener",
            ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  if (mode == "publish" && argc == 5) {
    return Publish(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])));
  }
  std::vector<std::string> topics(argv + 3, argv + argc);
  return Subscribe(argv[2], topics, mode == "subscribe-newest" ? 1 : 10000);
}
