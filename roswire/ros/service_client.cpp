// The client side of a service call: the master names the server, one
// connection of its own carries the headers, the request and the answer.

#include <algorithm>
#include <array>
#include <span>

#include <fmt/core.h>

#include "corelib/devio/net.h"
#include "corelib/url/url.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node.h"
#include "roswire/ros/service_internal.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes, the buffer growing with what arrives.
Result<std::string> ReadExactly(devio::Stream& stream, std::size_t n) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  while (out.size() < n) {
    const std::size_t want = std::min(buf.size(), n - out.size());
    Result<std::size_t> got = stream.Read(std::span<char>(buf.data(), want));
    if (!got) {
      return Fail(got.error());
    }
    out.append(buf.data(), *got);
  }
  return out;
}

std::uint32_t LittleEndian32(std::string_view bytes) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) {
    n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return n;
}

std::string Field(const HeaderFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

void LogFields(const logging::Logger& log, const HeaderFields& fields) {
  for (const auto& [key, value] : fields) {
    log.debug("", {{"header", key}, {"value", value}});
  }
}

}  // namespace

defaultServiceClient::defaultServiceClient(logging::Logger log, std::string service,
                                           std::shared_ptr<const ServiceType> srvType, std::string masterURI,
                                           std::string nodeID, ServiceClientLimits limits)
    : log_(std::move(log)),
      service_(std::move(service)),
      srvType_(std::move(srvType)),
      masterURI_(std::move(masterURI)),
      nodeID_(std::move(nodeID)),
      limits_(limits),
      xmlClient_(xmlrpc::ClientSettings{.timeout = std::chrono::seconds(1)}) {}

Status defaultServiceClient::Call(Service& call) {
  Result<xmlrpc::Value> found = callRosAPI(xmlClient_, masterURI_, "lookupService", {nodeID_, service_});
  if (!found) {
    return Fail(found.error());
  }
  Result<url::URL> parsed = lookedUpServiceURL(*found);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  return doServiceRequest(call, parsed->Host);
}

Status defaultServiceClient::doServiceRequest(Service& call, std::string_view address) const {
  Result<std::unique_ptr<devio::Stream>> dialed =
      devio::DialTCP(Context::Background(), address, devio::Family::kAny, limits_.connect);
  if (!dialed) {
    return Fail(dialed.error());
  }
  devio::Stream& conn = **dialed;
  struct Closer {
    devio::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{conn};

  // Each piece of a write gets the stall bound anew, so a large request
  // takes as long as it keeps moving.
  const auto write = [&](std::string_view bytes) -> Status {
    constexpr std::size_t kPiece = 64 * 1024;
    do {
      const std::string_view piece = bytes.substr(0, kPiece);
      conn.SetWriteDeadline(Clock::now() + limits_.writeStall);
      if (Result<std::size_t> n = conn.Write(piece); !n) {
        return Fail(n.error());
      }
      bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return Ok();
  };

  const HeaderFields header = {
      {"service", service_}, {"md5sum", srvType_->MD5Sum()}, {"type", srvType_->Name()}, {"callerid", nodeID_}};
  log_.debug("TCPROS connection header");
  LogFields(log_, header);
  if (Status s = write(EncodeConnectionHeader(header)); !s) {
    return s;
  }

  conn.SetReadDeadline(Clock::now() + limits_.header);
  Result<HeaderFields> answer = ReadConnectionHeader(conn);
  if (!answer) {
    return Fail(answer.error());
  }
  log_.debug("TCPROS response header:");
  LogFields(log_, *answer);
  if (Field(*answer, "type") != srvType_->Name() || Field(*answer, "md5sum") != srvType_->MD5Sum()) {
    return Fail("incompatible message type");
  }

  log_.debug("start receiving messages...");
  std::string request;
  if (Status s = call.ReqMessage().Serialize(request); !s) {
    return Fail(Error("service call failed to serialize", s.error()));
  }
  if (request.size() > limits_.maxBody) {
    return Fail("service request of {} bytes is larger than the limit of {}", request.size(), limits_.maxBody);
  }
  // The length and the bytes in one write: a small write after another
  // would wait for the server's delayed acknowledgement.
  log_.debug("sent request with size", {{"size", request.size()}});
  if (Status s = write(EncodeFrame(request)); !s) {
    return s;
  }

  conn.SetReadDeadline(Clock::now() + limits_.okByte);
  Result<std::string> ok = ReadExactly(conn, 1);
  if (!ok) {
    return Fail(ok.error());
  }
  conn.SetReadDeadline(Clock::now() + limits_.length);
  Result<std::string> length = ReadExactly(conn, 4);
  if (!length) {
    return Fail(length.error());
  }
  const std::uint32_t n = LittleEndian32(*length);
  if (n > limits_.maxBody) {
    return Fail("service answer of {} bytes is larger than the limit of {}", n, limits_.maxBody);
  }
  const bool success = (*ok)[0] != '\0';
  if (success) {
    log_.debug("", {{"message-size", n}});
  }
  conn.SetReadDeadline(Clock::now() + limits_.body + std::chrono::milliseconds(n));
  Result<std::string> body = ReadExactly(conn, n);
  if (!body) {
    return Fail(body.error());
  }
  if (!success) {
    return Fail(Error(std::move(*body)));
  }
  ByteReader reader(*body);
  return call.ResMessage().Deserialize(reader);
}

}  // namespace tarvo::ros
