/*
 * Runs the TCP server: Run parses the settings, builds the encoding and a fresh client table,
 * registers services and the control handler, then listens. Serve accepts connections and gives
 * each client a reader task, which hands the stream to the encoding's decoder. The decoder comes
 * back through Publish, which advertises a topic before sending on it. Control messages take the
 * opposite way, from the handler through the client table to the sockets.
 */
#include "internal/components/int/tcp/component.h"

#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/task.h"
#include "corelib/devio/net.h"
#include "internal/shared/integration/robot.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::tcp {

Tcp::Tcp(const Context& creation)
    : creation_(creation),
      face_(*this, integration::RobotOf(creation).project, integration::RobotOf(creation).callsign) {
  face_.Start(creation_);
}

// Empty defaults, so an encoding overrides only what it has. The frame encodings keep both, as
// their topics follow from the address in each frame.
void Encoding::DefineServices(const Context&, Tcp&) {}
void Encoding::DefineTopics(Tcp&) {}

std::string Tcp::Address() const {
  const core::MutexLock lock(mu_);
  return address_;
}

std::shared_ptr<device::ClientTable> Tcp::clients() const {
  const core::MutexLock lock(mu_);
  return clients_;
}

Status Tcp::Run(const Context& ctx) {
  if (auto logger = dependency::Get<logging::Logger>(ctx)) log_ = *logger;
  face_.SetLogger(log_);
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  // A missing config or missing settings are parsed as JSON null, so ParseSettings alone decides
  // what that means.
  auto settings = device::ParseSettings(config && config->Settings ? *config->Settings : nlohmann::json(), log_);
  if (!settings) return Fail(std::move(settings.error()));
  encoding_ = NewEncoding(*settings);
  auto clients = std::make_shared<device::ClientTable>(log_);
  {
    // The table is in place before services and the control handler are registered, because both
    // use clients() without a null test.
    const core::MutexLock lock(mu_);
    clients_ = clients;
  }

  // Clearing comes first; after the calls below it would take away what they define.
  ClearCallableDefinitions();
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  encoding_->DefineServices(ctx, *this);
  SetDefaultControlHandler([this](std::shared_ptr<types::ControlMessage> message) { return cbHandleControl(message); });

  // A failed listen is logged, Address() stays empty and Run still returns Ok.
  auto listener = devio::ListenTCP(ctx, settings->address, devio::Family::kAny);
  if (!listener) {
    log_.error("could not start TCP component", {{"error", listener.error()}});
  } else {
    {
      const core::MutexLock lock(mu_);
      // Taken from the listener, not the settings, so a port picked by the system at bind time is
      // shown.
      address_ = (*listener)->Address();
    }
    Serve(ctx, **listener);
    // Locked only after Serve has returned; held during it, the lock would block Address() and
    // clients().
    const core::MutexLock lock(mu_);
    address_.clear();
  }
  SetDefaultControlHandler(nullptr);
  return Ok();
}

void Tcp::Serve(const Context& ctx, devio::Listener& listener) {
  // The listener is bound to ctx: its end closes it and ends the Accept.
  log_.info("TCP component listening on", {{"server", listener.Address()}});
  encoding_->DefineTopics(*this);
  const auto table = clients();
  core::TaskGroup readers(ctx, "tcp-client");
  while (true) {
    auto accepted = listener.Accept();
    // Reaps on every return of Accept, failed ones too, so finished readers do not pile up while
    // the server runs.
    readers.reap();
    if (!accepted) {
      if (ctx.done() || accepted.error().is(devio::ErrClosed)) {
        log_.trace("exiting server accept loop");
        break;
      }
      log_.debug("could not accept incoming TCP connection", {{"error", accepted.error()}});
      continue;
    }
    log_.info("accepted new incoming TCP stream", {{"remote", accepted->peer}});
    auto client = table->Add(std::move(accepted->stream));
    if (client == nullptr) continue;  // past the limit: closed and logged
    if (auto started = readers.spawn([this, client](const Context& group) { ServeClient(group, client); });
        !started) {
      log_.error("could not start reading TCP client", {{"remote", client->remote()}, {"error", started.error()}});
      // Without a reader nobody else would take this client out of the table.
      table->Remove(client);
    }
  }
  // The readers use encoding_, which the next Run replaces, so they are stopped before Serve
  // returns.
  readers.stop();
}

void Tcp::ServeClient(const Context& ctx, const std::shared_ptr<device::Client>& client) {
  auto [client_ctx, cancel] = WithCancel(ctx);
  {
    // Closing wakes the reader blocked on the socket.
    const CancelCallback closer = client_ctx.on_cancel([client] { client->Close(); });
    encoding_->RunDecoder(client_ctx, *this, *client, {{"tcp.remote", client->remote()}});
    // Cancelled while closer is still registered, so the socket is also closed when the decoder
    // ended by itself.
    cancel();
  }
  clients()->Remove(client);
}

embedded_types::ControllableResult Tcp::cbHandleControl(const std::shared_ptr<types::ControlMessage>& message) {
  const auto table = clients();
  const device::SendOutcome sent = table->Control(message->Payload());
  embedded_types::ControllableResult result;
  result.ack = std::make_shared<types::ControlAck>(
      types::ControlAck{message->TxID(), sent.message, sent.ok, std::string(types::kControlAckStageFinal)});
  if (!sent.ok) result.error = Error(sent.message);
  return result;
}

void Tcp::DefineTopic(const std::string& topic, const SchemaFunc& schema) {
  (void)topics_.Define(topic, [&schema]() -> Result<std::string> { return schema(); });
}

std::string Tcp::GenericSchema(const std::string& topic) const {
  return schema::NewTelemetrySchema(creation_, topic, schema::JsonObject())->Render();
}

void Tcp::Publish(const std::string& topic, const SchemaFunc& schema, types::PayloadPtr payload,
                  const types::Metadata& meta) {
  // First, so that the topic is advertised before its first message goes out.
  DefineTopic(topic, schema);
  face_.SendTelemetryMessage(topic, types::NewTelemetryMessage(std::move(payload), meta));
}

}  // namespace tarvo::kinds::tcp
