/*
 * Decodes a JSON log record into a logger line and serves that as a unary gRPC call. The server
 * class hands each payload to the free function Log, which parses it, picks a severity, strips the
 * keys the logger writes itself and adds the rest one by one through WithField. No state passes
 * from one record to the next; the calls share just the const logger the server holds.
 */
#include "agentkit/proto/logspb/logs.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agentkit/common/brokered_server.h"
#include "agentkit/proto/logspb/server_base.h"
#include "corelib/canonical-json/canonical_json.h"
#include "logspb/tarvo_agent_shared_log.pb.h"

namespace tarvo::logspb {
namespace {

namespace wire = ::agentkit::proto::logspb;

// One field of the record, typed by its JSON value.
logging::Logger WithField(const logging::Logger& line, const std::string& key, const nlohmann::json& value) {
  if (value.is_number()) {
    return line.with({{key, value.get<double>()}});
  }
  if (value.is_string()) {
    return line.with({{key, value.get_ref<const std::string&>()}});
  }
  // Booleans, null, arrays and objects end up here and stay nested JSON: {"k":[1]} is written as
  // an object, not as a quoted string.
  return line.with({{key, logging::RawJson{canonical_json::LenientDump(value)}}});
}

class LoggerServer final : public LogServerBase {
 public:
  explicit LoggerServer(logging::Logger log) : log_(std::move(log)) {}

  grpc::ServerUnaryReactor* Log(grpc::CallbackServerContext* ctx, const wire::Bytes* request,
                                wire::Empty*) override {
    auto* reactor = ctx->DefaultReactor();
    // The namespace is spelled out because a plain Log would find this member function first and
    // hide the free one.
    const auto logged = logspb::Log(request->log_payload(), log_);
    reactor->Finish(logged ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, logged.error().what()));
    return reactor;
  }

 private:
  const logging::Logger log_;
};

}  // namespace

Status Log(std::string_view payload, const logging::Logger& log) {
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return Fail(parsed.error());
  }
  nlohmann::json record = std::move(*parsed);
  if (record.is_null()) {
    record = nlohmann::json::object();
  }
  if (!record.is_object()) {
    return Fail(Error("cannot unmarshal " + std::string(record.type_name()) + " into a log record"));
  }
  logging::Severity severity = logging::Severity::kInfo;
  // A numeric level such as 3 is not text, so it takes the warning branch and the record stays at
  // info.
  if (const auto level = record.find("level"); level != record.end() && level->is_string()) {
    severity = logging::ConvertLevelToLoggerLevel(
        logging::ConvertStringToLevel(level->get_ref<const std::string&>(), logging::kDefaultLevel));
  } else if (log.enabled(logging::Severity::kWarn)) {
    // Every key of the record but those the line writes itself: a second
    // "level", "msg" or "time" in one line would hide the line's own.
    logging::Logger warning = log;
    for (const auto& [key, value] : record.items()) {
      if (key != "level" && key != "msg" && key != "time") {
        warning = WithField(warning, key, value);
      }
    }
    warning.warn("missing log level");
  }
  // Tested after the warning: a logger whose threshold is warn still announces a missing level,
  // then drops the info line here.
  if (!log.enabled(severity)) {
    return Ok();
  }
  std::string message;
  if (const auto msg = record.find("msg"); msg != record.end() && msg->is_string()) {
    message = msg->get<std::string>();
  }
  // Erased only once level and msg have been read; erasing an absent key does nothing.
  for (const char* reserved : {"msg", "level", "time", "component"}) {
    record.erase(reserved);
  }
  logging::Logger line = log;
  for (const auto& [key, value] : record.items()) {
    line = WithField(line, key, value);
  }
  line.log(severity, message);
  return Ok();
}

common::BrokeredServer RegisterLoggingServerWithBroker(logging::Logger log, common::ConnectionBroker& broker) {
  // Must come before the move below, which gives the logger away.
  log.trace("start the logging Server");
  return common::ServeOnBroker(std::make_unique<LoggerServer>(std::move(log)), broker);
}

}  // namespace tarvo::logspb
