// The agent's link to one legged robot's gRPC API: one channel (TLS with a
// client certificate, or plain text for a simulated robot) shared by every
// call, and the data engine that keeps the robot's six event streams open and
// publishes each event in the value form of its message.
//
//   auto client = anybotics::NewAnymalClient(run_ctx, config);   // sends nothing
//   (*client)->PollData(run_ctx);   // returns once run_ctx has ended
//
// Each stream is opened again after it ends or breaks, on a back-off of its
// own (1 s doubling to 10 s, with jitter; back to 1 s after a run of more than
// 600 s). An open stream is read by one thread of PollData's task group;
// between attempts no thread waits: the stream's timer asks PollData's loop to
// start the next attempt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::anybotics {

// The largest message the client accepts: inspection events carry images.
inline constexpr int kMaxReceiveMessageBytes = 20 * 1024 * 1024;
// The default client pair, below the agent's static resource directory.
inline constexpr char kDefaultCertFile[] = "certificates/anymal.crt";
inline constexpr char kDefaultKeyFile[] = "certificates/anymal.key";

struct ClientConfig {
  // The gRPC target, "host:port" as configured.
  std::string address;
  // Sent as anymal_name.
  std::string robot_name;
  // The client pair; an empty one selects the default file of that half.
  std::string cert_path;
  std::string key_path;
  // PEM roots the robot's certificate is checked against; empty: the host's.
  std::string ca_cert_path;
  // The agent's static resource directory (where the default pair lies).
  std::string resource_dir;
  std::string upload_data_directory;
  // Publishes a value on a topic (the component's telemetry send).
  std::function<void(const std::string& topic, types::PayloadValue value)> send_message;
  logging::Logger log = logging::Nop();
  std::vector<std::string> thermal_image_types;
  bool is_simulation = false;
};

class AnymalClient {
 public:
  virtual ~AnymalClient() = default;
  // Runs the event streams until ctx ends; returns once all have stopped.
  virtual void PollData(const Context& ctx) = 0;
};

// Makes the client and its channel; nothing is sent to the robot. Fails for
// credentials that cannot be read or do not match.
Result<std::unique_ptr<AnymalClient>> NewAnymalClient(const Context& run_ctx, ClientConfig config);

}  // namespace tarvo::anybotics
