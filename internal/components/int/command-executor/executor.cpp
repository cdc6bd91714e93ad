/*
 * Runs named commands: StartCmd checks a request, types its parameters, renders the payload
 * template and hands the result to a Job. OnStart builds what the jobs rely on (working context,
 * responder, gate, task group), and OnStop takes it down in a fixed order through EndJobs. Jobs
 * come back through Respond, Done and Spawn. StartCmd nests its locks as jobsRunningLock_,
 * definitionsLock_, tasksLock_, and new code must keep that order.
 */
#include "internal/components/int/command-executor/executor.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/sync.h"
#include "corelib/core/mutex.h"
#include "corelib/js/js.h"
#include "corelib/js/render.h"
#include "internal/components/int/command-executor/jobs.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::kinds::command_executor {

using namespace std::chrono_literals;

namespace {

// Rendering happens while StartCmd holds jobsRunningLock_, so this limit also bounds how long a
// looping template keeps other starts and stops waiting.
constexpr auto kTemplateLimit = 250ms;
// 9007199254740991. Beyond it neighbours fall together in a double: 9007199254740993 becomes
// 9007199254740992.
constexpr std::int64_t kLargestExactInteger = (std::int64_t{1} << 53) - 1;

types::CommandResponse Response(const types::CommandTransactionID& tx, std::uint32_t status, std::string msg) {
  types::CommandResponse response;
  response.Tx = tx;
  response.Status = status;
  response.Msg = std::move(msg);
  return response;
}

std::optional<double> ParseFloat(std::string_view text) {
  double value = 0;
  // std::from_chars takes no leading plus, so one is removed first: "+2.5" is read as 2.5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "2.5x" stops at the x, short of the end, and gives nothing.
  // Leading spaces are not skipped either, so " 1" fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// A base-10 integer that a JavaScript number holds exactly.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  // A lone "+" and "+-5" keep their plus, which from_chars then refuses; "+5" becomes "5".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
    text.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A value beyond 64 bits, such as -9223372036854775809, already fails here with an out-of-range
  // code; the check below handles those that fit 64 bits but not a double.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (value > kLargestExactInteger || value < -kLargestExactInteger) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  // Only a non-empty text names the instance; any other value is ignored.
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent)};
  return spec;
}

Executor::Executor()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting command executor", "",
                                                                   "stopping command executor...",
                                                                   "stopped command executor")) {}

// Ends the jobs of an executor destroyed without a stop. EndJobs skips whatever is null, so it
// also works on one that never started or whose task group is already gone.
Executor::~Executor() {
  cancelWorker_();
  EndJobs();
}

// The name becomes the default component in StartCmd, so it decides which command URIs fit this
// executor.
Status Executor::OnConfigure(const types::v1::ComponentConfig& config) {
  if (auto settings = SettingsSpec().Read(config.Settings, Log); !settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  return Ok();
}

// Runs again at each restart and builds a new context, responder, gate and task group. StartCmd
// refuses until the state is Started, so no job can see them half built.
Status Executor::OnStart(const Context& ctx) {
  {
    const core::WriterLock lock(jobsRunningLock_);
    jobsRunning_.clear();
  }
  auto [working, cancel] = WithCancel(ctx);
  ctx_ = working;
  cancelWorker_ = cancel;
  {
    // StartCmd and the jobs find the responder and the task group under
    // these locks; Stop takes them away under them.
    const core::WriterLock lock(jobsRunningLock_);
    responses_ = std::make_shared<core::Serial>(core::ThreadNameOfSource(__FILE__), kResponseLinger);
    gate_ = std::make_shared<Gate>();
    accepting_ = true;
    const core::MutexLock tasks(tasksLock_);
    tasks_ = std::make_unique<TaskGroup>(working);
  }
  auto group = dependency::Get<config::ConfigManager>(ctx_)->NewConfigGroup(
      ctx_, kGroup,
      {config::WithManagement(config::ManagementAuto), config::WithCallback([this](const Context&) { Reload(); })});
  if (!group) {
    Log.error("failed to create config group receiver", {{"err", group.error()}});
    // Undoes the start. There are no running jobs to stop one by one, since StartCmd accepts none
    // in the starting state.
    cancelWorker_();
    {
      const core::WriterLock lock(jobsRunningLock_);
      accepting_ = false;
    }
    EndJobs();
    return Fail("failed to create config group receiver");
  }
  {
    // A change reported before this assignment finds cg_ null in Reload and is passed over; the
    // Reload call below then reads the current items, so nothing is missed.
    const core::WriterLock lock(definitionsLock_);
    cg_ = *group;
  }
  Reload();
  return Ok();
}

void Executor::OnStop() {
  cancelWorker_();
  // StartCmd checks under this lock whether the executor accepts jobs: a
  // start either comes first, and its job is stopped here, or is refused.
  std::map<types::CommandTransactionID, std::shared_ptr<Job>> running;
  {
    const core::WriterLock lock(jobsRunningLock_);
    accepting_ = false;
    // The map is emptied under the lock but the jobs are stopped outside it, as a job that ends
    // calls Done, which takes the same lock. Done then finds no entry and does nothing.
    running.swap(jobsRunning_);
  }
  for (const auto& [tx, job] : running) {
    job->stop();
  }
  EndJobs();
  {
    const core::WriterLock lock(definitionsLock_);
    cg_.reset();
  }
}

// Every job ends at once with the working context (answering CANCELLED):
// the tasks are joined, the served ones' ends among them, since they use
// the executor; then the gate closes, waiting for the answers that served
// jobs take on their callees' threads, and only then the group goes, as an
// answer under way may still hand a job's end to it. The responder
// delivers what is queued last.
void Executor::EndJobs() {
  TaskGroup* tasks = nullptr;
  {
    const core::MutexLock lock(tasksLock_);
    // Only the pointer is read under the lock. Holding it during stop would block a task that
    // calls Spawn while stop waits for that task.
    tasks = tasks_.get();
  }
  if (tasks != nullptr) {
    tasks->stop();
  }
  std::shared_ptr<Gate> gate;
  {
    const core::ReaderLock lock(jobsRunningLock_);
    gate = gate_;
  }
  if (gate != nullptr) {
    gate->Close();
  }
  std::unique_ptr<TaskGroup> gone;
  {
    const core::MutexLock lock(tasksLock_);
    // Moved out under the lock and destroyed outside it: a Spawn either got in before this or
    // finds null and drops its task.
    gone = std::move(tasks_);
  }
  gone.reset();
  if (responses_ != nullptr) {
    responses_->Finish();
  }
}

// A successful load replaces the whole map, including what PutDefinition added; a failed one
// leaves it as it was. The writer lock keeps a definition from vanishing while StartCmd works with
// a reference to it.
void Executor::Reload() {
  const core::WriterLock lock(definitionsLock_);
  // A change reported while stopping finds no group and no registry to use.
  if (cg_ == nullptr || (State() != types::v1::ComponentStarting && State() != types::v1::ComponentStarted)) {
    return;
  }
  auto items = cg_->Config()->Get("configitems");
  auto builder = dependency::Get<types::TarvoURIBuilder>(ctx_);
  if (auto loaded = LoadDefinitions(items, *builder, Log)) {
    definitions_ = std::move(*loaded);
  }
}

void Executor::PutDefinition(std::shared_ptr<CommandDefinition> definition) {
  const core::WriterLock lock(definitionsLock_);
  // std::move is only a cast here; the pointer leaves definition inside the assignment, after its
  // topic has been read as the key.
  definitions_[definition->topic] = std::move(definition);
}

// Set it before commands start: StartCmd reads the member, and no lock of its own guards it.
void Executor::SetClockSyncCheck(std::function<bool()> check) { clockSyncOk_ = std::move(check); }

std::size_t Executor::DefinitionCount() {
  const core::ReaderLock lock(definitionsLock_);
  return definitions_.size();
}

void Executor::Respond(types::CommandResultCallback cb, types::CommandResponse response) {
  if (!cb || responses_ == nullptr) {
    return;
  }
  (void)responses_->Send([cb = std::move(cb), response = std::move(response)] { cb(response); });
}

void Executor::Done(const types::CommandTransactionID& tx, const Job* job) {
  const core::WriterLock lock(jobsRunningLock_);
  // The pointer is compared as well as the id, because an id can be used again: a late Done from
  // an old job must not remove the newer job that now holds the id.
  if (auto it = jobsRunning_.find(tx); it != jobsRunning_.end() && it->second.get() == job) {
    jobsRunning_.erase(it);
  }
}

void Executor::Spawn(std::function<void(const Context&)> task) {
  const core::MutexLock lock(tasksLock_);
  if (tasks_ != nullptr) {
    tasks_->spawn(std::move(task));
  }
}

bool Executor::CmdStatus(const types::CommandTransactionID& tx) {
  const core::ReaderLock lock(jobsRunningLock_);
  return jobsRunning_.contains(tx);
}

Status Executor::StopCmd(const types::CommandTransactionID& tx) {
  std::shared_ptr<Job> job;
  {
    const core::WriterLock lock(jobsRunningLock_);
    if (auto it = jobsRunning_.find(tx); it != jobsRunning_.end()) {
      // The shared pointer keeps the job alive if Done erases the entry meanwhile, and stop is
      // called after the lock is released.
      job = it->second;
    }
  }
  if (job == nullptr) {
    return Fail(Error("no such cmd to stop: " + tx));
  }
  job->stop();
  return Ok();
}

Status Executor::StartCmd(const types::CommandTransactionID& tx, const types::TarvoURI& command,
                          const std::map<std::string, std::string>& params, types::TimePoint deadline,
                          types::CommandResultCallback on_result) {
  // The state is checked under the lock that Stop takes to end the jobs and
  // their task group, and held until the job has started.
  const core::WriterLock running(jobsRunningLock_);
  if (State() != types::v1::ComponentStarted || !accepting_) {
    Log.error("failed to start command: executor not in Started state", {{"transaction", tx}});
    return Fail("executor not started");
  }
  const std::string cmd = command.ToCanonical();
  Log.trace("starting command job...", {{"tx", tx}, {"cmd", cmd}});
  if (jobsRunning_.contains(tx)) {
    Log.error("failed to start command: transaction id already in use", {{"transaction", tx}});
    return Fail("transaction id already in use");
  }
  const auto agent = dependency::Get<types::TarvoURIBuilder>(ctx_);
  // A copy, since the default component is changed. With it a URI that has only a topic fits,
  // while one that names another component does not.
  auto builder = agent->Copy();
  builder->SetDefaultComponent(InstanceName());
  if (!builder->CouldFit(command)) {
    Respond(on_result, Response(tx, types::CommandStatusFatal, "wrong executor: " + cmd));
    Log.error("failed to start command: wrong executor", {{"transaction", tx}, {"cmd", cmd}});
    return Fail("wrong executor");
  }
  // Held until return because def refers to an object the map owns, which a reload could otherwise
  // destroy.
  const core::ReaderLock definitions(definitionsLock_);
  auto found = definitions_.find(command.Path.Topic);
  if (found == definitions_.end()) {
    Respond(on_result,
            Response(tx, types::CommandStatusRejectedID, "no commmand named: " + command.Path.Topic));
    Log.error("failed to start command: no such command", {{"transaction", tx}, {"cmd", cmd}});
    return Fail("no such command");
  }
  CommandDefinition& def = *found->second;
  if (def.requireSync) {
    const bool synced = clockSyncOk_ ? clockSyncOk_() : time::Default().GetClockSyncOk();
    if (!synced) {
      Respond(on_result,
              Response(tx, types::CommandStatusTimedOut, "agent does not have clock sync"));
      Log.error("no good clock sync for command", {{"transaction", tx}, {"cmd", cmd}});
      return Fail("agent does not have clock sync");
    }
  }

  // The typed parameters: the declared ones with their defaults, then what
  // the command sends. They reach the template as data only.
  vm::HostMap dot;
  // Defaults go in first and sent values overwrite them: with defaults n=1.5 and i=7, sending
  // n=2.25 gives 2.25 and 7.
  for (const auto& [name, spec] : def.params) {
    std::visit([&dot, &name](const auto& v) { dot[name] = vm::HostValue(v); }, spec.defaultValue);
  }
  for (const auto& [name, text] : params) {
    auto spec = def.params.find(name);
    if (spec == def.params.end()) {
      Log.warn("ignored invalid parameter name", {{"transaction", tx}, {"cmd", cmd}, {"param", name}});
      continue;
    }
    if (spec->second.paramType == "number") {
      auto value = ParseFloat(text);
      if (!value) {
        Log.error("invalid float parameter", {{"transaction", tx}, {"cmd", cmd}, {"param", name}, {"value", text}});
        Respond(on_result, Response(tx, types::CommandStatusRejectedParams, "invalid float parameter"));
        return Fail("invalid float parameter");
      }
      dot[name] = *value;
    } else if (spec->second.paramType == "integer") {
      auto value = ParseInteger(text);
      if (!value) {
        Log.error("invalid integer parameter",
                  {{"transaction", tx}, {"cmd", cmd}, {"param", name}, {"value", text}});
        Respond(on_result,
                Response(tx, types::CommandStatusRejectedParams, "invalid integer parameter"));
        return Fail("invalid integer parameter");
      }
      dot[name] = *value;
    } else {
      dot[name] = text;
    }
  }
  // DebugString would be built even for a line that is then discarded, so the level is asked
  // first.
  if (Log.enabled(logging::Severity::kTrace)) {
    Log.trace("built parameters for templating", {{"dot", vm::HostValue(dot).DebugString()}});
  }
  if (def.o == nullptr) {
    def.o = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
  }
  // The backquotes matter: they make a template literal that yields the text {}, whereas a bare {}
  // is an empty block in JavaScript and yields no text.
  const std::string_view script = def.payloadTemplate.empty() ? std::string_view("`{}`") : def.payloadTemplate;
  auto payload = js::RenderTemplate(*def.o, script, "$params", vm::HostValue(std::move(dot)), kTemplateLimit);
  if (!payload) {
    Respond(on_result, Response(tx, types::CommandStatusFatal, "template script execution failed: " + payload.error().what()));
    Log.error("template script execution failed",
              {{"error", payload.error()}, {"transaction", tx}, {"cmd", cmd}, {"template", def.payloadTemplate}});
    return Fail("template script execution failed");
  }
  Log.trace("templating complete", {{"transaction", tx}, {"cmd", cmd}, {"payload", *payload}});
  // The callback and the payload move into the job, so every refusal that answers through
  // on_result has to come before this point.
  auto job = NewJob(def.action, *this, tx, std::move(on_result), deadline, def, std::move(*payload));
  if (job->Launches(*agent)) {
    // Launch's result decides only whether the job is recorded as running; StartCmd succeeds
    // either way. An answer on another thread cannot get through Done before the entry exists,
    // since Done waits for the lock held here.
    if (job->Launch(ctx_, gate_)) {
      jobsRunning_[tx] = job;
    }
    return Ok();
  }
  jobsRunning_[tx] = job;
  const core::MutexLock tasks(tasksLock_);
  // tasks_ is set here: accepting_ was true under jobsRunningLock_, and OnStop must take that lock
  // to clear it before EndJobs removes the group.
  tasks_->spawn([job, ctx = ctx_](const Context&) { job->start(ctx); });
  return Ok();
}

std::string Executor::ComponentAddress() {
  std::string address = "/";
  address += InstanceName();
  return address;
}

}  // namespace tarvo::kinds::command_executor
