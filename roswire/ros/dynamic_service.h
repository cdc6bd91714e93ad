// Service types built at run time from the ".srv" definitions on the ROS
// package path: a request and a response message type under one name and
// MD5 sum, and the pair of messages of one call.
//
//   Result<ros::DynamicServiceType> type = ros::newDynamicServiceTypeNested("std_srvs/SetBool", "");
//   std::unique_ptr<ros::Service> call = type->NewService();
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros {

class ServiceType;

// The request and response of one call.
class Service {
 public:
  virtual ~Service() = default;
  virtual Message& ReqMessage() = 0;
  virtual Message& ResMessage() = 0;
};

// The interface through which the node handles any service type.
class ServiceType {
 public:
  virtual ~ServiceType() = default;
  virtual std::string MD5Sum() const = 0;
  virtual std::string Name() const = 0;
  // A call's messages, every field at its zero value.
  virtual std::unique_ptr<Service> NewService() const = 0;
  virtual const MessageType& RequestType() const = 0;
  virtual const MessageType& ResponseType() const = 0;
};

// The run-time type of one service; immutable once built.
class DynamicServiceType final : public ServiceType {
 public:
  std::string MD5Sum() const override { return md5sum_; }
  std::string Name() const override { return name_; }
  std::string Text() const { return text_; }
  std::unique_ptr<Service> NewService() const override;
  const MessageType& RequestType() const override { return reqType_; }
  const MessageType& ResponseType() const override { return resType_; }

 private:
  friend Result<DynamicServiceType> newDynamicServiceTypeNested(std::string_view, std::string_view);
  DynamicServiceType() = default;

  std::string name_;
  std::string md5sum_;
  std::string text_;
  DynamicMessageType reqType_;
  DynamicMessageType resType_;
};

// One call of a dynamic service type: the messages themselves, which the
// caller fills or reads.
class DynamicService final : public Service {
 public:
  DynamicService(DynamicServiceType type, std::shared_ptr<DynamicMessage> request,
                 std::shared_ptr<DynamicMessage> response)
      : Request(std::move(request)), Response(std::move(response)), dynamicType_(std::move(type)) {}

  Message& ReqMessage() override { return *Request; }
  Message& ResMessage() override { return *Response; }
  const ServiceType& Type() const { return dynamicType_; }

  std::shared_ptr<DynamicMessage> Request;
  std::shared_ptr<DynamicMessage> Response;

 private:
  DynamicServiceType dynamicType_;
};

// The type of a service name as the master reports it ("std_srvs/Empty")
// with an empty package, or a short name with its package. The ".srv" file
// is read again on every build. A failure to build the request type reads
// "error generating request type: <cause>".
Result<DynamicServiceType> newDynamicServiceTypeNested(std::string_view service_name, std::string_view package_name);

}  // namespace tarvo::ros
