// A plug-in executable for the tests of the plug-in host and component. It
// serves one component over the component services: a source "counter"
// (published through the agent's outward router while subscribed) beside a
// source "arm" that is only defined, a callable "echo" that answers with
// three responses, each definition with the plug-in's own hash, parents,
// children and schema text as written (not compacted), control messages
// acknowledged through the agent's callback service, and log records through
// the agent's log service. At start it writes standard-error lines of every
// form the host reads.
//
// TEST_PLUGIN_MODE, from its environment, makes it misbehave:
//   exit-before-handshake  exits with status 3 before printing anything
//   hang                   prints nothing and never exits by itself
//   handshake=<line>       prints <line> in place of its handshake
//   no-stdio               does not offer the standard-stream service
//   hang-stop              never answers Stop
//   hang-subscribe         answers Subscribe and Unsubscribe only after 10 s
//   linger                 does not exit when the agent asks it to
//   die-after-ms=<n>       exits <n> ms after its component started
//   big-object             writes a 40 KiB JSON object to standard error
//   close-stdout           closes its standard output without a line and
//                          never exits by itself
//   flood=<n>              on subscription sends <n> counter messages as fast
//                          as the router takes them, then stops
// TEST_PLUGIN_RECORD, when set, is a file to which it appends one line per
// start of its component (its name), so that a test can count restarts.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/common/component_interface.h"
#include "agentkit/common/host/plugin_side.h"
#include "agentkit/common/server.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "callbackspb/tarvo_agent_shared_callbacks.grpc.pb.h"
#include "logspb/tarvo_agent_shared_log.grpc.pb.h"
#include "routeroutpb/tarvo_agent_shared_outward_router.grpc.pb.h"

namespace tarvo::testplugin {
namespace {

using common::CallbackMapKey;
using nlohmann::json;
namespace cb = ::agentkit::proto::callbackspb;

// An unset variable and one set to nothing both come back empty, so callers test with empty() and
// cannot tell the two apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Takes the text after "key=": mode "flood=200" with key "flood" gives "200". Another mode, or a
// bare "flood" without the equals sign, gives an empty string, which callers read as the mode not
// being asked for.
std::string ModeValue(const std::string& mode, const std::string& key) {
  return mode.starts_with(key + "=") ? mode.substr(key.size() + 1) : std::string();
}

constexpr auto kDial = std::chrono::seconds(10);

// Computes a fresh deadline on each call. It is an absolute time, so one kept in a constant would
// run out and fail later calls. Without a deadline, a blocking gRPC call to an agent that does not
// answer could wait forever.
std::chrono::system_clock::time_point Soon() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

// The agent first passes broker ids for its callback, log and router services, and each is dialled
// into a stub kept here. Later calls copy a stub under mu_ and use it unlocked. Subscribe starts a
// single producer thread that publishes through the router stub; Unsubscribe, Stop and the
// destructor all end it through StopProducer. Name, Callbacks, SendLog and StopProducer lock mu_
// themselves, and std::mutex is not recursive, so none of them may be called with mu_ held.
class TestComponent final : public common::ComponentInterface {
 public:
  TestComponent(std::shared_ptr<pluginhost::PluginBroker> broker, std::string mode)
      : broker_(std::move(broker)), mode_(std::move(mode)) {}
  // The producer thread uses this object, and destroying a std::thread that is still joinable
  // terminates the process, so it has to be joined first.
  ~TestComponent() override { StopProducer(); }

  std::string ComponentID(const Context&) override { return "test-plugin"; }
  std::string Destination(const Context&) override {
    std::string destination = "/";
    destination += Name();
    return destination;
  }
  bool Exited() override { return false; }

  std::pair<types::CallableDefinitionPtr, bool> GetCallableDefinition(const Context&,
                                                                      const std::string& name) override {
    if (name != "echo") {
      return {nullptr, false};
    }
    return {EchoDefinition(), true};
  }
  types::CallableDefinitions GetCallableDefinitions(const Context&, const types::TreelikeQuery&) override {
    return {{"echo", EchoDefinition()}};
  }
  // Matches the whole path, without cutting off a query as Subscribe does. "arm" is found here
  // even though Subscribe refuses it.
  std::pair<types::SourceDefinitionPtr, bool> GetSourceDefinition(const Context&, const std::string& path) override {
    const auto sources = Sources();
    const auto it = sources.find(path);
    if (it == sources.end()) {
      return {nullptr, false};
    }
    return {it->second, true};
  }
  types::SourceDefinitionMap GetSourceDefinitions(const Context&, const types::TreelikeQuery&) override {
    return Sources();
  }

  Result<types::CallableResponseQueue> HandleCall(const Context&, const std::string& name,
                                                  std::shared_ptr<types::CallableRequest> request) override {
    if (name != "echo") {
      return Fail(Error("no callable " + name));
    }
    // Sized for the three responses, which are all put in before the queue is returned and so
    // before the caller can read any. The result of try_send is dropped, so sending more responses
    // needs a larger number here.
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>(3);
    const std::string payload = request->Payload();
    for (int i = 1; i <= 3; ++i) {
      types::CallableResponse r;
      // Responses 1 and 2 report progress and the third success, all with the request's payload
      // and transaction id unchanged.
      r.Status = i < 3 ? types::CallableStatusProgress : types::CallableStatusSuccess;
      r.Msg = "echo " + std::to_string(i);
      r.Payload = payload;
      r.TxID = request->TxID();
      (void)queue->try_send(std::move(r));
    }
    queue->close();
    return queue;
  }

  Status HandleControl(const Context&, std::shared_ptr<types::ControlMessage>) override { return {}; }
  // The acknowledgement travels as a separate call to the agent's callback service, made before
  // this method returns. The key and the transaction id are passed back as received, and a payload
  // "reset" is acknowledged as "done: reset". A missing service or a failed call becomes this
  // method's error.
  Status HandleControlWithAck(const Context&, std::shared_ptr<types::ControlMessage> message,
                              const CallbackMapKey& key) override {
    auto stub = Callbacks();
    if (stub == nullptr) {
      return Fail("no callbacks service");
    }
    cb::ControlAck ack;
    callbackspb::CallbackKeyToGrpc(key, ack.mutable_key());
    ack.set_tx_id(message->TxID());
    ack.set_message("done: " + message->Payload());
    ack.set_success(true);
    ack.set_stage("final");
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    cb::Empty reply;
    const auto status = stub->ControlAckPass(&ctx, ack, &reply);
    return status.ok() ? Status() : Fail(Error(status.error_message()));
  }

  std::string InstanceName(const Context&) override { return Name(); }
  std::shared_ptr<common::ConnectionBroker> PassBroker(const Context&,
                                                       std::shared_ptr<common::ConnectionBroker>) override {
    return nullptr;
  }
  Status PassCallbacksBrokerID(const Context&, std::uint32_t id) override {
    // Dialled before mu_ is taken, so that a slow dial does not block the calls that need the
    // lock.
    auto channel = broker_->Dial(id, kDial);
    if (!channel) {
      return Fail(channel.error());
    }
    std::vector<CallbackMapKey> registered;
    {
      // The stub is stored and the keys copied under one lock so that no registration is missed. A
      // key added earlier is in the copy; one added later finds the stub already set and is
      // reported by RegisterSourceDefinitionsCB. A key added just before may be reported by both.
      const std::lock_guard lock(mu_);
      callbacks_ = cb::CallbackParameterPasser::NewStub(*channel);
      registered = source_keys_;
    }
    // Registrations that came before the service did are answered now.
    for (const auto& key : registered) {
      // Runs after the lock is released, since ReportSources takes mu_ again through Callbacks and
      // Name.
      ReportSources(key);
    }
    return {};
  }
  Status PassLoggingBrokerID(const Context&, std::uint32_t id) override {
    auto channel = broker_->Dial(id, kDial);
    if (!channel) {
      return Fail(channel.error());
    }
    const std::lock_guard lock(mu_);
    log_ = ::agentkit::proto::logspb::Log::NewStub(*channel);
    return {};
  }
  Status PassPluginPath(const Context&, const std::string&) override { return {}; }
  // Has to come before Subscribe: Produce takes the router stub once, when its thread starts, and
  // returns at once if there is none.
  Status PassTelemetryRouterOutBrokerID(const Context&, std::uint32_t id) override {
    auto channel = broker_->Dial(id, kDial);
    if (!channel) {
      return Fail(channel.error());
    }
    const std::lock_guard lock(mu_);
    router_ = ::agentkit::proto::routeroutpb::RouterOut::NewStub(*channel);
    return {};
  }
  void RegisterServiceDefinitionsCB(const Context&, CallbackMapKey, const types::TreelikeQuery&,
                                    callbackspb::ServiceDefinitionsCallback) override {}
  void RegisterSourceDefinitionsCB(const Context&, CallbackMapKey key, const types::TreelikeQuery&,
                                   callbackspb::SourceDefinitionsCallback) override {
    {
      // The key is stored before the attempt to report, so that PassCallbacksBrokerID can find it
      // if the service is not there yet. Keys are not removed, and one registered twice is
      // reported twice.
      const std::lock_guard lock(mu_);
      source_keys_.push_back(key);
    }
    ReportSources(key);
  }

  // Reports its one source under the key, once the callback service is known.
  void ReportSources(const CallbackMapKey& key) {
    auto stub = Callbacks();
    if (stub == nullptr) {
      return;
    }
    // Carries the full map from Sources, "counter" and "arm" alike; the query given at
    // registration does not filter it.
    cb::SourceCallbackParams params;
    callbackspb::CallbackKeyToGrpc(key, params.mutable_key());
    params.mutable_uid()->set_type("plugin");
    params.mutable_uid()->set_instance(Name());
    *params.mutable_defs() = conversionspb::GrpcSourceDefinitionMapMaker(Sources());
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    cb::Empty reply;
    (void)stub->SourceDefinitionPass(&ctx, params, &reply);
  }

  Status SetConfig(const Context&, const types::v1::ComponentConfig& config) override {
    const std::lock_guard lock(mu_);
    // Missing or non-object settings leave the name as it was, while an object without "name"
    // resets it to empty. The is_object test is needed because value() throws on other JSON types;
    // it also throws if "name" is not a string.
    if (config.Settings != nullptr && config.Settings->is_object()) {
      name_ = config.Settings->value("name", "");
    }
    return {};
  }
  void SetLogger(const Context&, logging::Logger) override {}

  Status Start(const Context&) override {
    if (const auto record = Env("TEST_PLUGIN_RECORD"); !record.empty()) {
      // Append mode keeps the lines of earlier processes. The temporary stream is closed at the
      // end of the statement, so the line is written out before Start goes on.
      std::ofstream(record, std::ios::app) << Name() << "\n";
    }
    SendLog({{"level", "info"}, {"msg", "test plugin started"}, {"name", Name()}, {"answer", 42}});
    if (const auto ms = ModeValue(mode_, "die-after-ms"); !ms.empty()) {
      // The text is captured by value because the detached thread outlives this call. With
      // "die-after-ms=300" the process ends about 300 ms later, even if Stop was called in
      // between, as nothing cancels the timer.
      std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
        // Ends the process with status 4 without running destructors or exit handlers, much as a
        // crash would.
        std::_Exit(4);
      }).detach();
    }
    state_ = types::v1::ComponentStarted;
    return {};
  }
  Status StartPluginClients(const Context&) override { return {}; }
  types::v1::ComponentState State(const Context&) override { return state_.load(); }
  Status Stop(const Context&) override {
    if (mode_ == "hang-stop") {
      // Nothing can notify this local condition and its predicate stays false, so even spurious
      // wake-ups do not end the wait. mu_ is not held, so calls on other threads still get
      // through.
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable().wait(lock, [] { return false; });
    }
    // The producer is joined before the state changes, so a caller that sees ComponentStopped gets
    // no message from that producer afterwards.
    StopProducer();
    state_ = types::v1::ComponentStopped;
    return {};
  }
  Status StopPlugin(const Context&) override { return {}; }

  Status Subscribe(const Context&, const std::string& source) override {
    if (mode_ == "hang-subscribe") {
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    // Only the part before '?' has to match: "counter?rate=5" is accepted as "counter". Without a
    // '?', find gives npos and substr keeps the whole text.
    if (source.substr(0, source.find('?')) != "counter") {
      return Fail(Error("unknown source " + source));
    }
    const std::lock_guard lock(mu_);
    // Published under the source as subscribed, query included: the
    // agent's router matches the subscription's own text.
    source_ = source;
    // While an earlier thread has not been joined, even one that has already finished, no new one
    // is started. The earlier one also keeps the endpoint it built at its start, so Unsubscribe
    // has to come before a subscription with a different query. A thread started here waits for
    // mu_ in Produce until this method returns, and so sees the new source_.
    if (!producer_.joinable()) {
      producing_ = true;
      producer_ = std::thread([this] { Produce(); });
    }
    return {};
  }
  // The source is ignored because there is only one producer to stop.
  void Unsubscribe(const Context&, const std::string&) override {
    if (mode_ == "hang-subscribe") {
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    StopProducer();
  }
  // The offset is only sent back as a log record, where a test can see that it arrived. Produce
  // keeps stamping messages with the unadjusted system clock.
  Status UpdateTimeSyncManager(const Context&, const time::TimeSyncManagerParameters& params) override {
    SendLog({{"level", "debug"}, {"msg", "time offset"}, {"offset_ns", params.ClockOffset.count()}});
    return {};
  }

 private:
  std::string Name() {
    const std::lock_guard lock(mu_);
    return name_;
  }
  // Returns a shared copy, so the stub stays alive during a call even if PassCallbacksBrokerID
  // replaces it meanwhile.
  std::shared_ptr<cb::CallbackParameterPasser::Stub> Callbacks() {
    const std::lock_guard lock(mu_);
    return callbacks_;
  }
  static types::CallableDefinitionPtr EchoDefinition() {
    // The same schema is given twice, spaced and compact, so a test can tell which text came
    // through. The hash is a fixed label, not computed from the schema.
    return std::make_shared<types::CallableDefinition>(types::CallableDefinition{
        .Schema = {R"({ "type": "string" })", R"({"type":"string"})"}, .Children = {"loud"}, .Hash = "e1"});
  }
  static types::SourceDefinitionMap Sources() {
    // The values of "counter" after its schema and hash are empty, false and 0, which a dropped
    // field would also show. "arm" carries a name, true and 2 in those places, so a lost field
    // becomes visible there.
    return {{"counter", std::make_shared<conversionspb::SourceDefinitionStruct>(
                            R"({"$id":"counter","type":"object","properties":{"n":{"type":"integer"}}})",
                            std::vector<std::string>{}, "c1", false, 0)},
            {"arm", std::make_shared<conversionspb::SourceDefinitionStruct>(
                        R"({ "type": "object", "properties": { "joint": { "type": "number" } } })",
                        std::vector<std::string>{"robot"}, "a7", true, 2)}};
  }

  // Blocks the caller until the log call ends or its deadline passes, but holds mu_ only while
  // copying the stub. Records sent before the log service is known are dropped, and so are
  // failures.
  void SendLog(const json& record) {
    std::shared_ptr<::agentkit::proto::logspb::Log::Stub> stub;
    {
      const std::lock_guard lock(mu_);
      stub = log_;
    }
    if (stub == nullptr) {
      return;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(Soon());
    ::agentkit::proto::logspb::Bytes bytes;
    bytes.set_log_payload(record.dump());
    ::agentkit::proto::logspb::Empty reply;
    (void)stub->Log(&ctx, bytes, &reply);
  }

  void Produce() {
    std::shared_ptr<::agentkit::proto::routeroutpb::RouterOut::Stub> stub;
    std::string endpoint;
    {
      // Stub, name and source are read once, so later changes do not reach a running producer.
      // Name "p1" and source "counter?rate=5" give the endpoint "/p1/counter?rate=5".
      const std::lock_guard lock(mu_);
      stub = router_;
      endpoint = "/" + name_ + "/" + source_;
    }
    if (stub == nullptr) {
      return;
    }
    const std::string flood = ModeValue(mode_, "flood");
    // -1 means no limit. "flood=3" sends n = 0, 1 and 2, and "flood=0" sends nothing. Text that is
    // not a number makes stol throw, which on this thread terminates the process.
    const long limit = flood.empty() ? -1 : std::stol(flood);
    for (long n = 0; producing_ && (limit < 0 || n < limit); ++n) {
      ::agentkit::proto::routeroutpb::TelemetryMessage m;
      m.set_payload(json{{"n", n}}.dump());
      m.add_end_points(endpoint);
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      m.mutable_created()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
      // The remainder below one second, used directly as nanoseconds: 12.345678901 s gives seconds
      // 12 and nanos 345678901. This relies on system_clock counting in nanoseconds, as it does in
      // libstdc++ on Linux.
      m.mutable_created()->set_nanos(static_cast<int>((now % std::chrono::seconds(1)).count() % 1'000'000'000));
      // Created anew for each message because a gRPC ClientContext serves one call only.
      grpc::ClientContext ctx;
      ctx.set_deadline(Soon());
      ::agentkit::proto::routeroutpb::Empty reply;
      // One failed send ends the producer for good. producer_ stays joinable until StopProducer
      // collects it.
      if (!stub->RouteMessage(&ctx, m, &reply).ok()) {
        return;
      }
      if (limit < 0) {
        std::unique_lock lock(mu_);
        // A wait on the condition instead of a plain sleep lets StopProducer cut the 50 ms pause
        // short. Flood mode skips the pause and is slowed only by the router's replies.
        stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !producing_; });
      }
    }
  }

  void StopProducer() {
    std::thread producer;
    {
      const std::lock_guard lock(mu_);
      // Changed under mu_ although it is atomic: otherwise the change and its notification could
      // fall between the producer's check of the predicate and its going to sleep, and the wake-up
      // would be lost.
      producing_ = false;
      // Moving the thread out lets it be joined without mu_, which Produce itself needs; joining
      // under the lock would deadlock. A repeated call finds an empty thread and returns without
      // waiting.
      producer.swap(producer_);
    }
    stop_cv_.notify_all();
    if (producer.joinable()) {
      producer.join();
    }
  }

  const std::shared_ptr<pluginhost::PluginBroker> broker_;
  const std::string mode_;
  // Guards the name, source, keys, the three stubs and producer_. broker_ and mode_ are const, and
  // state_ is atomic, so those are read without it.
  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::string name_;
  std::string source_;
  std::vector<CallbackMapKey> source_keys_;
  std::atomic<types::v1::ComponentState> state_{types::v1::ComponentStopped};
  std::shared_ptr<cb::CallbackParameterPasser::Stub> callbacks_;
  std::shared_ptr<::agentkit::proto::logspb::Log::Stub> log_;
  std::shared_ptr<::agentkit::proto::routeroutpb::RouterOut::Stub> router_;
  std::atomic<bool> producing_{false};
  std::thread producer_;
};

// Standard-error lines of every form the host reads.
void WriteStderrLines(const std::string& mode) {
  // The newline is a separate ordinary literal because inside the raw string "\n" would be a
  // backslash and an n.
  std::fputs(R"({"@level":"warn","@message":"json warning","@timestamp":"2024-01-02T03:04:05.000006Z","k":"v"})"
             "\n",
             stderr);
  std::fputs("[ERROR] prefixed error line\n", stderr);
  std::fputs("plain console line\n", stderr);
  if (mode == "big-object") {
    // 40 * 1024 gives 40960 filler characters, so with the JSON around them the line is longer
    // than 40 KiB. The short line that follows shows whether the host finds the next line start
    // again.
    std::fputs((R"({"@level":"info","@message":")" + std::string(40 * 1024, 'x') + "\"}\n").c_str(), stderr);
    std::fputs("[INFO] after the big object\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace
}  // namespace tarvo::testplugin

int main() {
  using namespace tarvo;
  const std::string mode = testplugin::Env("TEST_PLUGIN_MODE");
  if (mode == "exit-before-handshake") {
    return 3;
  }
  if (mode == "close-stdout") {
    // The reader of the pipe sees its end while the process is still alive, unlike an early exit,
    // where both end together.
    close(STDOUT_FILENO);
  }
  if (mode == "hang" || mode == "close-stdout") {
    while (true) {
      // pause returns after a handled signal, hence the loop; a signal whose default action is to
      // terminate still ends the process.
      pause();
    }
  }
  testplugin::WriteStderrLines(mode);
  // The component and Serve must share this one broker, since the component dials through it the
  // ids that the agent passes.
  auto broker = std::make_shared<pluginhost::PluginBroker>();
  auto component = std::make_shared<testplugin::TestComponent>(broker, mode);
  common::GRPCServer server(component, nullptr, logging::Nop());
  const int status = pluginhost::Serve({.Services = {server.Service()},
                                        .WithStdio = mode != "no-stdio",
                                        .HandshakeOverride = testplugin::ModeValue(mode, "handshake")},
                                       broker);
  // Reached only once Serve has returned, so the process outlives its own service and has to be
  // ended from outside.
  if (mode == "linger") {
    while (true) {
      pause();
    }
  }
  return status;
}
