// The "tcp" component: a TCP server for devices on the robot's network that
// push data to the agent. Every connected client's byte stream becomes
// telemetry in the form "type" chooses (raw packets, JSON values, JSON
// envelopes with the service "svc", or the HCBF and PWBF frames); control
// messages are written to every connected client.
//
// Threads: Run's own serves the accept loop; each connected client has one
// reader, which blocks on its socket, decodes what it reads in order and is
// woken by the socket's close when the client's context ends. Control
// writes run on the control part's caller, "svc" calls on the service
// part's pool. Without clients the component holds no thread but Run's.
//
// Topics are advertised through the component's face on its creation
// context, each at its first use, and stay for the instance's life.
//
// Locks: the client table's, the topic set's and the reply hooks' each
// stand alone; none is held while writing to a client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/devio/net.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/integration/advertising_face.h"
#include "internal/shared/integration/first_use_topics.h"
#include "internal/tcp/clients.h"
#include "internal/tcp/hooks.h"
#include "internal/tcp/settings.h"

namespace tarvo::kinds::tcp {

namespace device = ::tarvo::tcp;

inline constexpr char kKind[] = "tcp";

class Tcp;

// How one encoding turns a client's stream into telemetry.
class Encoding {
 public:
  virtual ~Encoding() = default;
  // The encoding's services (the enveloped mode's "svc").
  virtual void DefineServices(const Context& ctx, Tcp& component);
  // The topics the encoding knows before any client sends.
  virtual void DefineTopics(Tcp& component);
  // Decodes the client until its stream ends, it fails or ctx ends; every
  // message carries meta.
  virtual void RunDecoder(const Context& ctx, Tcp& component, device::Client& client, const types::Metadata& meta) = 0;
};

std::unique_ptr<Encoding> NewEncoding(const device::Settings& settings);

using SchemaFunc = std::function<std::string()>;

class Tcp final : public types::Component,
                  public embedded_types::DefaultAdvertisingSourcer,
                  public embedded_types::DefaultControllable {
 public:
  // creation is the instance's context, given by the factory: topics are
  // advertised under it.
  explicit Tcp(const Context& creation);

  Status Run(const Context& ctx) override;

  // The address the server listens on ("ip:port"); empty while it does not.
  std::string Address() const;

  // What the encodings use.
  const logging::Logger& log() const { return log_; }
  const Context& creation() const { return creation_; }
  device::ReplyHooks& hooks() { return hooks_; }
  // The clients; null before the run has read its settings.
  std::shared_ptr<device::ClientTable> clients() const;
  // The face the encodings define their services on.
  integration::Face& face() { return face_; }
  // Advertises the topic at its first use with the schema that schema gives
  // then; later schema functions of the topic are not called.
  void DefineTopic(const std::string& topic, const SchemaFunc& schema);
  // The schema of topics whose values have no fixed form: an object
  // without properties.
  std::string GenericSchema(const std::string& topic) const;
  // Publishes the payload on the topic with the client's meta.
  void Publish(const std::string& topic, const SchemaFunc& schema, types::PayloadPtr payload,
               const types::Metadata& meta);

 private:
  void Serve(const Context& ctx, devio::Listener& listener);
  void ServeClient(const Context& ctx, const std::shared_ptr<device::Client>& client);
  embedded_types::ControllableResult cbHandleControl(const std::shared_ptr<types::ControlMessage>& message);

  const Context creation_;
  logging::Logger log_ = logging::Nop();
  std::unique_ptr<Encoding> encoding_;
  device::ReplyHooks hooks_;

  mutable core::Mutex mu_;
  std::shared_ptr<device::ClientTable> clients_ TARVO_GUARDED_BY(mu_);
  std::string address_ TARVO_GUARDED_BY(mu_);

  integration::AdvertisingFace face_;
  integration::FirstUseTopics topics_{face_};
};

}  // namespace tarvo::kinds::tcp
