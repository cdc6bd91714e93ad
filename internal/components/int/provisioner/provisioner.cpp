#include "internal/components/int/provisioner/provisioner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/random.h"
#include "corelib/duration/duration.h"
#include "corelib/platform/platform.h"
#include "corelib/robot-provisioning-engine/compiler.h"
#include "corelib/robot-provisioning-engine/template.h"
#include "internal/components/int/provisioner/embedded.h"
#include "internal/config/helpers/credentials.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::provisioner {

namespace rpe = robot_provisioning_engine;
using nlohmann::json;

namespace {

const retryPolicy kDefaultRetry{};

std::string DefaultRecipesDirectory() {
  if (platform::IsInstalled()) {
    return platform::GetResourcePath(true) + "/recipes";
  }
  return "recipes";
}

Result<std::chrono::nanoseconds> parseDelay(const json& retry, const char* key, std::chrono::nanoseconds fallback) {
  const auto it = retry.find(key);
  if (it == retry.end()) {
    return fallback;
  }
  if (!it->is_string()) {
    return Fail("retry {} must be a duration string, got {}", key, it->dump());
  }
  const auto& text = it->get_ref<const std::string&>();
  auto d = duration::Parse(text);
  if (!d) {
    return Fail(std::move(d).error(), "retry {}", key);
  }
  if (d->count() <= 0) {
    return Fail("retry {} must be positive, got {}", key, text);
  }
  return *d;
}

// The lines of a script's standard output, read as they come; ends with
// the output or with the context (an event file descriptor wakes the wait).
class LineReader {
 public:
  LineReader(int fd, const Context& ctx) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    binding_ = ctx.on_cancel([this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
    });
  }

  enum class Outcome { kLine, kEnd, kTooLong, kError, kCancelled };

  // The next line (without its "\n"); a last line without one counts.
  Outcome Next(std::string& line) {
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        if (nl > rpe::kMaxLineLength) {
          return Outcome::kTooLong;
        }
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Outcome::kLine;
      }
      if (buffer_.size() > rpe::kMaxLineLength) {
        return Outcome::kTooLong;
      }
      if (eof_) {
        if (buffer_.empty()) {
          return Outcome::kEnd;
        }
        line = std::move(buffer_);
        buffer_.clear();
        return Outcome::kLine;
      }
      if (auto o = Fill(); o != Outcome::kLine) {
        return o;
      }
    }
  }

  // Reads and drops everything up to the end of the output (or the end of
  // the context), so that the script never blocks on a full pipe.
  void Drain() {
    buffer_.clear();
    while (!eof_) {
      if (Fill() != Outcome::kLine) {
        return;
      }
      buffer_.clear();
    }
  }

  int error() const { return errno_; }

 private:
  Outcome Fill() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) {
        return Outcome::kLine;
      }
      errno_ = errno;
      return Outcome::kError;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return Outcome::kCancelled;
    }
    char chunk[8192];
    const auto got = ::read(fd_, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        return Outcome::kLine;
      }
      errno_ = errno;
      return Outcome::kError;
    }
    if (got == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return Outcome::kLine;
  }

  int fd_;
  process::Fd wake_;
  CancelCallback binding_;
  std::string buffer_;
  bool eof_ = false;
  int errno_ = 0;
};

}  // namespace

Result<retryPolicy> parseRetryPolicy(const json* value) {
  if (value == nullptr) {
    return kDefaultRetry;
  }
  if (!value->is_object()) {
    return Fail("retry must be an object");
  }
  retryPolicy policy;
  if (const auto it = value->find("maxAttempts"); it != value->end()) {
    bool ok = false;
    if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      ok = n == -1 || (n >= 1 && n <= std::numeric_limits<int>::max());
      policy.MaxAttempts = ok ? static_cast<int>(n) : 0;
    } else if (it->is_number_float()) {
      const double d = it->get<double>();
      ok = std::floor(d) == d && (d == -1 || (d >= 1 && d <= std::numeric_limits<int>::max()));
      policy.MaxAttempts = ok ? static_cast<int>(d) : 0;
    }
    if (!ok) {
      return Fail("retry maxAttempts must be a positive integer, or -1 for unlimited retries, got {}", it->dump());
    }
  }
  auto initial = parseDelay(*value, "initialDelay", policy.InitialDelay);
  if (!initial) {
    return Fail(std::move(initial).error());
  }
  auto max = parseDelay(*value, "maxDelay", policy.MaxDelay);
  if (!max) {
    return Fail(std::move(max).error());
  }
  policy.InitialDelay = *initial;
  policy.MaxDelay = *max;
  if (policy.MaxDelay < policy.InitialDelay) {
    return Fail("retry maxDelay ({}) must not be shorter than initialDelay ({})", duration::Format(policy.MaxDelay),
                duration::Format(policy.InitialDelay));
  }
  return policy;
}

Result<std::vector<credentialRef>> parseCredentialRefs(const json* value) {
  std::vector<credentialRef> refs;
  if (value == nullptr) {
    return refs;
  }
  if (!value->is_array()) {
    return Fail("credentials must be an array");
  }
  for (const auto& item : *value) {
    if (!item.is_object()) {
      return Fail("credential reference must be an object");
    }
    credentialRef ref;
    for (auto [key, field] : {std::pair{"system", &credentialRef::System}, std::pair{"idParam", &credentialRef::IDParam},
                              std::pair{"keyParam", &credentialRef::KeyParam}}) {
      if (const auto it = item.find(key); it != item.end() && it->is_string()) {
        ref.*field = it->get<std::string>();
      }
    }
    if (ref.System.empty()) {
      return Fail("credential reference missing system");
    }
    if (ref.IDParam.empty() && ref.KeyParam.empty()) {
      return Fail("credential reference must set idParam and/or keyParam");
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

Status validate(const provisioningTarget* target) {
  if (target == nullptr) {
    return Fail("nil target params");
  }
  if (target->TargetRecipeFilePath.empty()) {
    return Fail("empty target file path");
  }
  for (const auto& ref : target->Credentials) {
    if (ref.System.empty()) {
      return Fail("credential reference missing system");
    }
    if (ref.IDParam.empty() && ref.KeyParam.empty()) {
      return Fail("credential reference must set idParam and/or keyParam");
    }
  }
  return Ok();
}

std::chrono::nanoseconds retryDelay(const retryPolicy& policy, int k) {
  const double initial = static_cast<double>(policy.InitialDelay.count());
  const double max = static_cast<double>(policy.MaxDelay.count());
  const double upper = std::min(initial * std::pow(2.0, std::min(k, 62)), max);
  double d = upper > initial ? core::RandomReal(initial, upper) : upper;
  d = std::clamp(d, initial, max);
  if (policy.InitialDelay == policy.MaxDelay) {
    return policy.MaxDelay;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting robot-provisioner", "", "stopping robot-provisioner component...",
                                    "stopped robot-provisioner component")) {}

C::~C() {
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<PeriodicTask> publisher;
  {
    const core::MutexLock lock(runLock_);
    cancel_();
    tasks = std::move(wg_);
    publisher = std::move(publisher_);
  }
  publisher.reset();
  if (tasks != nullptr) {
    tasks->stop();
  }
}

namespace {

// The path of the i-th entry of "targetsOnBoot" in the decoding's problems.
std::string Element(std::size_t i) { return "targetsOnBoot[" + std::to_string(i) + "]"; }

template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

const settings::Spec<BootTargetSettings>& BootTargetSpec() {
  static const settings::Spec<BootTargetSettings> spec{
      Quiet(settings::String("recipe", &BootTargetSettings::recipe).Describe("The recipe's name.")),
      Quiet(settings::Json("params", &BootTargetSettings::params).Describe("The recipe's parameters: an object.")),
      // Given, even as null, they must be what their readers take.
      Quiet(settings::Json("retry", &BootTargetSettings::retry)
                .Describe("\"maxAttempts\", \"initialDelay\" and \"maxDelay\".")
                .NullIsAValue()),
      Quiet(settings::Json("credentials", &BootTargetSettings::credentials)
                .Describe("A list of {\"system\", \"idParam\", \"keyParam\"}.")
                .NullIsAValue()),
  };
  return spec;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent),
      settings::String("recipesDirectory", &Settings::recipesDirectory)
          .Default("")
          .MinLength(1)
          .Describe("The directory of the recipes; the installed recipes' directory when empty.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      // Lenient, so that the entries before one that is no object are read
      // (and logged) before the reading fails there.
      Quiet(settings::ObjectList("targetsOnBoot", &Settings::targetsOnBoot, BootTargetSpec())
                .Describe("The targets applied at start, in order.")
                .Lenient())};
  return spec;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  // Every setting is silent: the declaration's reading logs nothing.
  const auto read = SettingsSpec().Decode(config.Settings != nullptr && config.Settings->is_object()
                                              ? *config.Settings
                                              : json::object());
  if (!read.value.name.empty()) {
    SetInstanceName(read.value.name);
  }
  targetsOnBoot_.clear();
  if (auto s = addTargetsOnBoot(read); !s) {
    return s;
  }
  recipesDirectory_ = read.value.recipesDirectory.empty() ? DefaultRecipesDirectory() : read.value.recipesDirectory;
  pollInterval_ = std::chrono::seconds(1);
  {
    const core::WriterLock lock(allRecipesScriptOutputLock_);
    allRecipesScriptOutput_.clear();
  }
  return Ok();
}

Status C::addTargetsOnBoot(const settings::Decoded<Settings>& read) {
  if (read.problem("targetsOnBoot") != nullptr) {  // absent, or not a list
    Log.debug("no targetsOnBoot specified in settings");
    return Ok();
  }
  // The list holds the entries that are objects; the others are problems
  // "targetsOnBoot[i]" in place.
  auto entry = read.value.targetsOnBoot.begin();
  for (std::size_t i = 0; entry != read.value.targetsOnBoot.end() || read.problem(Element(i)) != nullptr; ++i) {
    const std::string path = Element(i);
    if (read.problem(path) != nullptr) {
      return Fail("unable to extract target settings");
    }
    const BootTargetSettings& given = *entry++;
    if (read.problem(path + ".recipe") != nullptr) {  // absent, or not a text
      Log.error("missing recipe in targetsOnBoot entry");
      continue;
    }
    provisioningTarget target;
    target.TargetRecipeFilePath = given.recipe;
    if (given.params.is_object()) {
      target.TargetRecipeParams = given.params;
    }
    auto policy = parseRetryPolicy(read.given(path + ".retry") ? &given.retry : nullptr);
    if (!policy) {
      Log.error("error parsing retry policy in target on boot",
                {{"recipe", target.TargetRecipeFilePath}, {"error", policy.error().what()}});
      return Fail(std::move(policy).error());
    }
    target.Retry = *policy;
    auto refs = parseCredentialRefs(read.given(path + ".credentials") ? &given.credentials : nullptr);
    if (!refs) {
      Log.error("error parsing credentials in target on boot", {{"error", refs.error().what()}});
      return Fail(std::move(refs).error());
    }
    target.Credentials = std::move(*refs);
    if (auto s = validate(&target); !s) {
      Log.error("error validating target on boot", {{"error", s.error().what()}});
      return s;
    }
    Log.trace("added configuration for target on boot", {{"recipe", target.TargetRecipeFilePath}});
    targetsOnBoot_.push_back(std::move(target));
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  types::CallableImp apply;
  apply.Definition = std::make_shared<types::CallableDefinition>();
  auto [requestSchema, responseSchema] = ApplySchemas(InstanceName());
  apply.Definition->Schema = {std::move(requestSchema), std::move(responseSchema)};
  apply.Imp = [this](const Context& call, std::shared_ptr<types::CallableRequest> request,
                     types::CallableResponseQueue responses) { cbApplyTarget(call, request, responses); };
  AddCallableDefinition("apply", std::move(apply));
  SetState(types::v1::ComponentStarted);
  if (auto s = copyEmbeddedRecipesToRecipesDir(); !s) {
    SetState(types::v1::ComponentFailed);
    return s;
  }
  auto [run, cancel] = WithCancel(ctx);
  auto tasks = std::make_unique<TaskGroup>(run);
  {
    const core::MutexLock lock(runLock_);
    baseCtx_ = run;
    cancel_ = cancel;
    wg_ = std::move(tasks);
    publisher_ = std::make_unique<PeriodicTask>(
        run, "provisioner", std::chrono::duration_cast<Context::Clock::duration>(pollInterval_),
        [this](const Context&) { sendScriptOutputAsTelemetry(); },
        PeriodicTask::Options{.phase = Ticker::Phase::kShared});
    wg_->spawn([this](const Context& c) { executeProvisioning(c); });
  }
  return Ok();
}

Status C::copyEmbeddedRecipesToRecipesDir() {
  std::error_code ec;
  std::filesystem::create_directories(recipesDirectory_, ec);
  if (ec) {
    Log.error("error making recipes directory if missing", {{"error", ec.message()}});
    return Fail("failed to make the recipes directory {}: {}", recipesDirectory_, ec.message());
  }
  for (const auto& recipe : embedded::Recipes()) {
    const std::string name = std::filesystem::path(std::string(recipe.name)).filename().string();
    if (!name.ends_with(".target")) {
      continue;
    }
    const std::string dst = (std::filesystem::path(recipesDirectory_) / name).string();
    Log.debug("copying embedded recipe into cache directory",
              {{"embeddedLocation", std::string(recipe.name)}, {"dst", dst}});
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    out.write(recipe.content.data(), static_cast<std::streamsize>(recipe.content.size()));
    out.close();
    if (!out) {
      return Fail("failed to write the recipe {}", dst);
    }
    // 0777 as reduced by the file-creation mask, also for a file that was there.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(dst.c_str(), 0777 & ~mask);
  }
  return Ok();
}

void C::executeProvisioning(const Context& ctx) {
  for (auto& target : targetsOnBoot_) {
    if (ctx.done()) {
      return;
    }
    applyTargetOnBoot(ctx, target);
  }
}

void C::applyTargetOnBoot(const Context& ctx, provisioningTarget& target) {
  const retryPolicy policy = target.Retry.value_or(kDefaultRetry);
  const std::string& recipe = target.TargetRecipeFilePath;
  for (int attempt = 1; policy.MaxAttempts == -1 || attempt <= policy.MaxAttempts; ++attempt) {
    Log.info("applying target on boot...",
             {{"recipe", recipe}, {"attempt", attempt}, {"maxAttempts", policy.MaxAttempts}});
    auto applied = applyTarget(ctx, target, nullptr);
    if (applied) {
      Log.info("successfully applied target on boot", {{"recipe", recipe}, {"attempt", attempt}});
      return;
    }
    if (ctx.done()) {
      Log.info("stopped applying target on boot; component is shutting down");
      return;
    }
    if (policy.MaxAttempts == -1 || attempt < policy.MaxAttempts) {
      const auto delay = retryDelay(policy, attempt - 1);
      Log.warn("error applying target on boot; retrying", {{"error", applied.error().what()},
                                                            {"recipe", recipe},
                                                            {"attempt", attempt},
                                                            {"retryIn", duration::Format(delay)}});
      if (!ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(delay))) {
        Log.info("stopped applying target on boot; component is shutting down");
        return;
      }
      continue;
    }
    Log.error("error applying target on boot; no attempts remaining",
              {{"error", applied.error().what()}, {"recipe", recipe}, {"attempts", attempt}});
    return;
  }
}

Status C::applyTarget(const Context& ctx, provisioningTarget& target, const MessageChannel& messages) {
  struct CloseOnReturn {
    const MessageChannel& channel;
    ~CloseOnReturn() {
      if (channel != nullptr) {
        channel->close();
      }
    }
  } closeOnReturn{messages};
  Log.info("applying target...", {{"recipe", target.TargetRecipeFilePath}});
  auto [applyCtx, cancel] = WithCancel(ctx);
  struct CancelOnReturn {
    CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{cancel};
  if (auto s = injectCredentials(target); !s) {
    Log.error("error resolving credentials for target", {{"error", s.error().what()}});
    return s;
  }
  if (auto s = compileScript(target); !s) {
    return s;
  }
  return executeScriptAndMonitorOutput(applyCtx, target, messages);
}

Status C::injectCredentials(provisioningTarget& target) {
  if (target.Credentials.empty()) {
    return Ok();
  }
  std::optional<Context> run;
  {
    const core::MutexLock lock(runLock_);
    run = baseCtx_;
  }
  if (!run) {
    return Fail("cannot resolve credentials: component not started");
  }
  if (!target.TargetRecipeParams.is_object()) {
    target.TargetRecipeParams = json::object();
  }
  for (const auto& ref : target.Credentials) {
    // The credentials object follows its group only while this read lasts.
    auto [reading, stopReading] = WithCancel(*run);
    auto read = config::helpers::ReadCredentials(reading, ref.System);
    if (!read.status || read.credentials == nullptr) {
      stopReading();
      Error cause = read.status ? Error("no credentials") : read.status.error();
      return Fail(std::move(cause), "failed to read credentials for system {:?}", ref.System);
    }
    if (!ref.IDParam.empty()) {
      target.TargetRecipeParams[ref.IDParam] = read.credentials->ID();
    }
    if (!ref.KeyParam.empty()) {
      target.TargetRecipeParams[ref.KeyParam] = read.credentials->Key();
    }
    stopReading();
    Log.debug("injected secure credential into recipe params",
              {{"recipe", target.TargetRecipeFilePath}, {"system", ref.System}});
  }
  return Ok();
}

Status C::compileScript(provisioningTarget& target) {
  std::vector<rpe::CompilerOption> options;
  if (target.DryRun) {
    options.push_back(rpe::WithDryRun());
  }
  auto compiler = rpe::NewScriptCompiler(recipesDirectory_, "", Log, std::move(options));
  if (!compiler) {
    Log.error("error creating new script compiler", {{"error", compiler.error().what()}});
    return Fail(std::move(compiler).error());
  }
  auto script = (*compiler)->CompileScript(
      target.TargetRecipeFilePath, target.TargetRecipeParams.is_object() ? target.TargetRecipeParams : json::object());
  if (!script) {
    Log.error("error compiling script", {{"error", script.error().what()}});
    return Fail(std::move(script).error());
  }
  Log.trace("successfully compiled configuration script");
  target.script = std::move(*script);
  return Ok();
}

Status C::executeScriptAndMonitorOutput(const Context& ctx, provisioningTarget& target,
                                        const MessageChannel& messages) {
  const std::string& recipe = target.TargetRecipeFilePath;
  declareSources(recipe);
  Log.debug("executing recipe...");
  auto fail = [&](const Error& err, std::string_view what) -> Status {
    Log.error(what, {{"error", err.what()}});
    Log.error("error executing script and monitoring output", {{"error", err.what()}});
    return Fail(err);
  };

  // executeScript
  process::Options options;
  options.Argv = {"/usr/bin/env", "sh"};
  options.Stdin = process::Stream::kPipe;
  options.Stdout = process::Stream::kPipe;
  options.Stderr = process::Stream::kPipe;
  options.NewProcessGroup = true;
  auto started = process::Process::Start(std::move(options));
  if (!started) {
    Log.error("error starting script execution", {{"error", started.error().what()}});
    return fail(started.error(), "error executing script");
  }
  std::unique_ptr<process::Process> child = std::move(*started);
  child->BindContext(ctx);
  process::Fd stdinFd = child->TakeStdin();
  process::Fd stdoutFd = child->TakeStdout();
  process::Fd stderrFd = child->TakeStderr();

  std::string stderrText;
  std::size_t stderrDropped = 0;  // bytes past the limit, read and not kept
  const std::size_t stderrLimit = stderrLimit_.load();
  auto errors = std::make_shared<Channel<Error>>(1);

  // The script's input, its standard error, its exit and its errors are
  // each watched by a task of their own; a refused thread kills the script
  // and fails the run once the tasks already started have ended.
  TaskGroup io(Context::Background(), "provisioner");
  const auto refused = [&](const Status& started) {
    (void)child->Signal(SIGKILL);
    errors->close();
    io.wait();
    return fail(started.error(), "error executing script");
  };
  if (Status started = io.spawn([&, script = target.script](const Context&) {
    // A shell that ended early makes the write fail with EPIPE; the signal
    // that comes with it is blocked here and taken back below, so that it
    // never ends the agent.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::size_t done = 0;
    while (done < script.size()) {
      const auto n = ::write(stdinFd.get(), script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    stdinFd.reset();
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }); !started) {
    stdinFd.reset();
    return refused(started);
  }
  if (Status started = io.spawn([&](const Context&) {
    char chunk[4096];
    while (true) {
      const auto n = ::read(stderrFd.get(), chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      const std::size_t keep = std::min(static_cast<std::size_t>(n), stderrLimit - std::min(stderrLimit, stderrText.size()));
      stderrText.append(chunk, keep);
      stderrDropped += static_cast<std::size_t>(n) - keep;
    }
  }); !started) {
    return refused(started);
  }
  process::ExitStatus exitStatus;
  if (Status started = io.spawn([&](const Context&) {
    exitStatus = child->Wait();
    if (!exitStatus.Success() && !ctx.done()) {
      errors->send(exitStatus.Exited ? Error(fmt::format("script exit code {}", exitStatus.Code))
                                     : Error(exitStatus.String()));
    }
    errors->close();
  }); !started) {
    return refused(started);
  }

  // monitorScriptOutput
  resetOutput(recipe);
  std::optional<Error> first;
  std::optional<Error> second;
  if (Status started = io.spawn([&](const Context&) {
    if (auto err = errors->receive(ctx)) {
      Log.error("received cmd err in script monitoring", {{"error", err->what()}});
      first = std::move(*err);
    }
  }); !started) {
    return refused(started);
  }
  {
    LineReader reader(stdoutFd.get(), ctx);
    std::string line;
    while (!ctx.done()) {
      const auto outcome = reader.Next(line);
      if (outcome == LineReader::Outcome::kLine) {
        if (auto handled = handleStdOutLine(ctx, line, recipe, messages); !handled) {
          Log.error("error encountered in script execution", {{"error", handled.error().what()}});
          second = handled.error();
          reader.Drain();
          break;
        }
        continue;
      }
      if (outcome == LineReader::Outcome::kTooLong) {
        second = Error("bufio.Scanner: token too long");
        Log.error("error scanning stdout", {{"error", second->what()}});
        reader.Drain();
      } else if (outcome == LineReader::Outcome::kError) {
        second = Error(fmt::format("read stdout: {}", std::strerror(reader.error())));
        Log.error("error scanning stdout", {{"error", second->what()}});
      }
      break;
    }
  }
  io.wait();
  // Standard error is judged only once it has been read to its end: the
  // shell can exit with the last of it still in the pipe.
  if (stderrDropped > 0) {
    Log.warn("script standard error truncated", {{"limit", stderrLimit}, {"droppedBytes", stderrDropped}});
    Log.debug(fmt::format("cmd state {}", exitStatus.String()),
              {{"stderr", stderrText}, {"stderrDroppedBytes", stderrDropped}});
  } else {
    Log.debug(fmt::format("cmd state {}", exitStatus.String()), {{"stderr", stderrText}});
  }

  std::optional<Error> outcome = first ? first : second;
  if (!outcome && ctx.done()) {
    outcome = ctx.status().error();
  }
  if (outcome) {
    return fail(*outcome, "error monitoring script output");
  }
  Log.debug("successfully executed recipe");
  Log.info("successfully applied target");
  return Ok();
}

void C::OnStop() {
  ClearSourceDefinitions();
  ClearSubscribers();
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<PeriodicTask> publisher;
  {
    const core::MutexLock lock(runLock_);
    cancel_();
    baseCtx_.reset();
    tasks = std::move(wg_);
    publisher = std::move(publisher_);
  }
  publisher.reset();
  if (tasks != nullptr) {
    tasks->stop();
  }
}

}  // namespace tarvo::kinds::provisioner
