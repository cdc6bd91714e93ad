#include "internal/components/int/command-receiver/wire.h"

#include <chrono>
#include <limits>

namespace tarvo::kinds::command_receiver {

namespace pb = ::tusker::v1;

Command ReadRequest(const pb::CommandRequest& request) {
  Command command;
  command.tx = request.txid();
  command.uri.Scheme = "cmd";
  command.uri.Authority = request.uri().authority();
  const auto& path = request.uri().path();
  command.uri.Path = {.Project = path.project(),
                      .Callsign = path.callsign(),
                      .Subsystem = path.subsystem(),
                      .Component = path.component(),
                      .Topic = path.topic()};
  for (const auto& [key, value] : request.uri().query()) {
    if (!command.uri.Query) {
      command.uri.Query.emplace();
    }
    (*command.uri.Query)[key] = {value};
  }
  command.params.insert(request.parameters().begin(), request.parameters().end());
  // A deadline beyond what the clock can hold is held at its latest point.
  using D = types::TimePoint::duration;
  const auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count());
  const std::uint64_t ms = request.deadlinems();
  command.deadline = ms >= limit ? types::TimePoint::max()
                                 : types::TimePoint(std::chrono::duration_cast<D>(
                                       std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
  command.level = static_cast<int>(request.reslevel());
  return command;
}

std::optional<pb::ResponseChannelMessage> ResponseToTuskerResponse(const types::CommandResponse& response,
                                                                   int level) {
  if (level > pb::RESULT_ONLY) {
    return std::nullopt;
  }
  pb::ResponseChannelMessage message;
  auto* out = message.mutable_commandresponse();
  out->set_txid(response.Tx);
  const types::CommandStatusReport report = types::ReportCommandStatus(response.Status);
  switch (report.kind) {
    case types::CommandStatusReport::kAck: {
      if (level > pb::ALL) {
        return std::nullopt;
      }
      auto* ack = out->mutable_ack();
      ack->set_stage(pb::AGENT);
      pb::AckStatus status = pb::RECEIVED;
      (void)pb::AckStatus_Parse(std::string(report.status), &status);
      ack->set_status(status);
      ack->set_message(response.Msg);
      break;
    }
    case types::CommandStatusReport::kReturn: {
      if (level > pb::RETURN_AND_RESULT) {
        return std::nullopt;
      }
      auto* ret = out->mutable_return_();
      ret->set_type(pb::COMMAND_OUTPUT);
      ret->set_message(response.Msg);
      ret->set_payload(response.Payload);
      break;
    }
    case types::CommandStatusReport::kResult: {
      auto* result = out->mutable_result();
      pb::ResultStatus status = pb::FATAL;
      (void)pb::ResultStatus_Parse(std::string(report.status), &status);
      result->set_status(status);
      result->set_message(report.message.empty() ? response.Msg : std::string(report.message));
      break;
    }
  }
  return message;
}

std::string LevelName(int level) {
  if (pb::CommandResponseLevel_IsValid(level)) {
    return pb::CommandResponseLevel_Name(static_cast<pb::CommandResponseLevel>(level));
  }
  return std::to_string(level);
}

}  // namespace tarvo::kinds::command_receiver
