#include "internal/components/int/service-receiver/wire.h"

#include <chrono>
#include <utility>

namespace tarvo::kinds::service_receiver {
namespace {

std::int64_t UnixSeconds(types::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

pb::ServiceCallUID Uid(const std::string& tx_id) {
  pb::ServiceCallUID uid;
  uid.set_version(pb::HEADER_HASH_RAND);
  uid.set_hash(tx_id);
  return uid;
}

void FillReturnHeader(pb::ServiceReturnHeader& header, const types::CallableResponse& answer) {
  header.set_created(UnixSeconds(answer.Created));
  for (const auto& [key, value] : answer.Meta) {
    (*header.mutable_meta())[key] = value;
  }
}

// The level rules: one message, or none.
std::vector<pb::ResponseChannelMessage> Whole(const types::CallableResponse& answer, pb::ServiceResponseLevel level) {
  if (level == pb::NONE || (answer.Status == types::CallableStatusSuccess && answer.Payload.empty())) {
    return {};
  }
  pb::ResponseChannelMessage message;
  auto* responses = message.mutable_responses();
  auto add = [&] {
    auto* response = responses->add_responses();
    *response->mutable_uid() = Uid(answer.TxID);
    return response;
  };
  switch (answer.Status) {
    case types::CallableStatusSuccess:
      if (level == pb::ALL) {
        auto* ret = add()->mutable_return_();
        FillReturnHeader(*ret->mutable_header(), answer);
        ret->set_payload(answer.Payload);
      }
      break;
    case types::CallableStatusFailed:
      if (level == pb::ALL || level == pb::RETURN_AND_RESULT) {
        auto* result = add()->mutable_result();
        result->set_status(pb::COMPLETE_ERROR);
        result->set_message(answer.Msg);
      }
      break;
    case types::CallableStatusProgress:
      if (level == pb::ALL) {
        auto* ack = add()->mutable_ack();
        ack->set_stage(pb::AGENT);
        if (answer.Msg == kReceivedByAgent) {
          ack->set_status(pb::RECEIVED);
        } else {
          ack->set_status(pb::PROGRESS);
          ack->set_message(answer.Msg);
        }
      }
      break;
    default: {
      auto* result = add()->mutable_result();
      result->set_status(pb::FATAL);
      result->set_message(answer.Msg);
      break;
    }
  }
  return {std::move(message)};
}

// The chunking rules, for a payload longer than chunk_size.
std::vector<pb::ResponseChannelMessage> Chunked(const types::CallableResponse& answer, pb::ServiceResponseLevel level,
                                                std::size_t chunk_size) {
  if (level == pb::NONE) {
    return {};
  }
  const std::size_t pieces = (answer.Payload.size() + chunk_size - 1) / chunk_size;
  const auto count = static_cast<std::uint32_t>(pieces + 1);
  auto chunk = [&](std::uint32_t index) {
    pb::ResponseChannelMessage message;
    auto* c = message.mutable_chunks()->add_chunks();
    *c->mutable_uid() = Uid(answer.TxID);
    c->set_chunkindex(index);
    c->set_chunkcount(count);
    return message;
  };
  if (answer.Status != types::CallableStatusSuccess) {
    auto message = chunk(0);
    auto* result = message.mutable_chunks()->mutable_chunks(0)->mutable_result();
    result->set_status(pb::FATAL);
    result->set_message(answer.Msg);
    return {std::move(message)};
  }
  if (level != pb::ALL) {
    return {};
  }
  std::vector<pb::ResponseChannelMessage> messages;
  messages.reserve(pieces + 1);
  messages.push_back(chunk(0));
  FillReturnHeader(*messages.back().mutable_chunks()->mutable_chunks(0)->mutable_header(), answer);
  for (std::size_t k = 0; k < pieces; ++k) {
    messages.push_back(chunk(static_cast<std::uint32_t>(k + 1)));
    messages.back().mutable_chunks()->mutable_chunks(0)->set_payload(answer.Payload.substr(k * chunk_size, chunk_size));
  }
  return messages;
}

}  // namespace

types::TarvoURI EndpointFromWire(const ::uri::v1::TarvoURI& source) {
  types::TarvoURI endpoint;
  endpoint.Scheme = "svc";
  endpoint.Authority = source.authority();
  endpoint.Path = {.Project = source.path().project(),
                   .Callsign = source.path().callsign(),
                   .Subsystem = source.path().subsystem(),
                   .Component = source.path().component(),
                   .Topic = source.path().topic()};
  if (!source.query().empty()) {
    types::QueryMap query;
    for (const auto& [key, values] : source.query()) {
      query[key] = std::vector<std::string>(values.values().begin(), values.values().end());
    }
    endpoint.Query = std::move(query);
  }
  return endpoint;
}

std::shared_ptr<types::DefaultCallableRequest> RequestFromHeader(const pb::ServiceRequestHeader& header,
                                                                 const std::string& tx_id, std::string payload,
                                                                 types::TimePoint created) {
  std::map<std::string, std::string> meta(header.meta().begin(), header.meta().end());
  return std::make_shared<types::DefaultCallableRequest>(
      std::make_shared<types::TarvoURI>(EndpointFromWire(header.source())), std::move(payload), tx_id, std::move(meta),
      created);
}

pb::ServiceResponseLevel KnownLevel(int level) {
  return pb::ServiceResponseLevel_IsValid(level) ? static_cast<pb::ServiceResponseLevel>(level) : pb::NONE;
}

std::vector<pb::ResponseChannelMessage> AnswerMessages(const types::CallableResponse& answer,
                                                       pb::ServiceResponseLevel level, std::int64_t chunk_size) {
  if (chunk_size > 0 && answer.Payload.size() > static_cast<std::uint64_t>(chunk_size)) {
    return Chunked(answer, level, static_cast<std::size_t>(chunk_size));
  }
  return Whole(answer, level);
}

bool CarriesResult(const std::vector<pb::ResponseChannelMessage>& messages) {
  for (const auto& message : messages) {
    for (const auto& response : message.responses().responses()) {
      if (response.has_result()) {
        return true;
      }
    }
    for (const auto& chunk : message.chunks().chunks()) {
      if (chunk.has_result()) {
        return true;
      }
    }
  }
  return false;
}

pb::ResponseChannelMessage AckMessage(const std::string& tx_id, pb::AckStatus status, const std::string& message) {
  pb::ResponseChannelMessage out;
  auto* response = out.mutable_responses()->add_responses();
  *response->mutable_uid() = Uid(tx_id);
  response->mutable_ack()->set_stage(pb::AGENT);
  response->mutable_ack()->set_status(status);
  if (!message.empty()) {
    response->mutable_ack()->set_message(message);
  }
  return out;
}

pb::ResponseChannelMessage ResultMessage(const std::string& tx_id, pb::ResultStatus status,
                                         const std::string& message) {
  pb::ResponseChannelMessage out;
  auto* response = out.mutable_responses()->add_responses();
  *response->mutable_uid() = Uid(tx_id);
  response->mutable_result()->set_status(status);
  if (!message.empty()) {
    response->mutable_result()->set_message(message);
  }
  return out;
}

Content DescribeContent(const pb::ResponseChannelMessage& message) {
  Content out;
  auto ack = [](const pb::ServiceAck& a) { return "ack (" + pb::AckStatus_Name(a.status()) + ")"; };
  auto result = [](const pb::ServiceResult& r) {
    return "result (" + pb::ResultStatus_Name(r.status()) + ":" + r.message() + ")";
  };
  switch (message.content_case()) {
    case pb::ResponseChannelMessage::kHeartbeat:
      out.type = "heartbeat";
      break;
    case pb::ResponseChannelMessage::kResponses:
      out.type = "responses";
      out.len = static_cast<std::size_t>(message.responses().responses_size());
      for (const auto& r : message.responses().responses()) {
        if (r.has_ack()) {
          out.content += ack(r.ack());
        } else if (r.has_result()) {
          out.content += result(r.result());
        } else if (r.has_return_()) {
          out.content += "return (" + std::to_string(r.return_().payload().size()) + " bytes)";
        }
      }
      break;
    case pb::ResponseChannelMessage::kChunks:
      out.type = "chunks";
      out.len = static_cast<std::size_t>(message.chunks().chunks_size());
      for (const auto& c : message.chunks().chunks()) {
        if (c.has_ack()) {
          out.content += ack(c.ack());
        } else if (c.has_result()) {
          out.content += result(c.result());
        } else if (c.has_payload()) {
          out.content += "body (" + std::to_string(c.payload().size()) + " bytes)";
        } else if (c.has_header()) {
          out.content += "header";
        }
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tarvo::kinds::service_receiver
