// What the GNSS component publishes of each frame its receiver sends: the
// frame's bytes ("raw/..."), its decoded record ("parsed/..."), the
// simplified topics that read the same for Septentrio and u-blox receivers
// (position, velocity, DOP, fix status, satellites, time, attitude) and the
// ROS-shaped NavSatFix, Imu and PoseStamped messages assembled over a
// navigation epoch and published by the frame that closes each.
//
// Per frame, in this order: the frame's own handling (simplified and ROS),
// then "parsed/<family>/<name>", "raw/<family>/<name>" and "raw/<family>".
// A topic is defined the first time a message is published on it, with its
// schema; a value is built only when somebody subscribes, while every frame
// still goes through the ROS assembly.
//
// One Publisher per connection: the messages under assembly and their
// sequence numbers start afresh with each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/gnss/framing.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::gnss {

// Where the topics go: the component's telemetry source.
class TopicSink {
 public:
  virtual ~TopicSink() = default;
  // Defines the topic the first time (the schema template with "%[1]s" in
  // place of the topic's address) and sends the value that make builds to
  // its subscribers; make is called only when there is one.
  virtual void Publish(const std::string& topic, std::string_view schema_template,
                       const std::function<types::PayloadValue()>& make) = 0;
};

class Publisher final : public ::tarvo::gnss::FrameConsumer {
 public:
  Publisher(TopicSink& sink, logging::Logger log);

  void OnSbf(const ::tarvo::gnss::SbfBlock& block, const ::tarvo::gnss::FrameBytes& bytes) override;
  void OnUbx(const ::tarvo::gnss::UbxMessage& message, const ::tarvo::gnss::FrameBytes& bytes) override;
  void OnNmea(const ::tarvo::gnss::NmeaFrame& sentence) override;
  void OnRtcm(const ::tarvo::gnss::RtcmHeader& header, const std::shared_ptr<const nlohmann::json>& record,
              const ::tarvo::gnss::FrameBytes& bytes) override;
  void OnCommandReply(const ::tarvo::gnss::FrameBytes& reply) override;

 private:
  // The SBF block's own handling, by number.
  void sbfBlock(std::uint16_t number, const nlohmann::json& record);
  void ubxSimplified(std::uint8_t id, const nlohmann::json& data);
  void ubxRos(std::uint8_t id, const nlohmann::json& data);
  void errorCode(const nlohmann::json& data, std::string_view text);

  void publishJson(const std::string& topic, std::string_view schema, nlohmann::json value);
  void publishRecord(const std::string& topic, std::string_view schema,
                     const std::shared_ptr<const nlohmann::json>& record);
  void publishBytes(const std::string& topic, const ::tarvo::gnss::FrameBytes& bytes);
  template <class T>
  void publishRos(const std::string& topic, std::string_view schema, const T& message);

  TopicSink& sink_;
  logging::Logger log_;

  // The ROS messages under assembly and their sequence numbers.
  ros_types::NavSatFix navSatFix_;
  ros_types::Imu imuRaw_;
  ros_types::Imu imuFused_;
  ros_types::PoseStamped poseStamped_;
  std::uint32_t navSatFixSeq_ = 0;
  std::uint32_t imuRawSeq_ = 0;
  std::uint32_t imuFusedSeq_ = 0;
  std::uint32_t poseStampedSeq_ = 0;
};

// The fresh messages: frame ids "gps", "imu" and "pose".
ros_types::NavSatFix FreshNavSatFix();
ros_types::Imu FreshImu();

}  // namespace tarvo::gnss
