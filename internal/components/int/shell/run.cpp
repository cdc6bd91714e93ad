#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/shell/ops.h"
#include "internal/components/int/shell/run_records.h"
#include "internal/shared/jstemplate/template.h"
#include "internal/shared/process/words.h"

namespace tarvo::kinds::shell {

namespace {

struct Prepared {
  std::string command;  // the request's "cmd"
  process::Options options;
};

// The command line from the template, split into words and described as an
// argument vector (no second shell) with its output on a pipe; standard
// input reads nothing, standard error is dropped. It leads a process group
// of its own, so that the end of the call kills what it started as well.
Result<Prepared> prepareCommand(C& c, const Context& ctx, const integration::ServiceCall& call) {
  auto body = call.Body();
  std::string cmd;
  if (!body) {
    return Fail(Error(call.Payload().empty() ? "unexpected end of JSON input" : "invalid character in JSON input"),
                "failed to unmarshal command parameters");
  }
  const nlohmann::json& doc = *body;
  if (!doc.is_object() && !doc.is_null()) {
    return Fail(Errorf("json: cannot unmarshal {} into a command request", doc.type_name()),
                "failed to unmarshal command parameters");
  }
  if (doc.is_object()) {
    if (auto it = doc.find("cmd"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(Errorf("json: cannot unmarshal {} into field \"cmd\" of type string", it->type_name()),
                    "failed to unmarshal command parameters");
      }
      cmd = it->get<std::string>();
    }
  }
  // The bound is the evaluation's (see EvalWithTemplate).
  auto line =
      jstemplate::EvalWithTemplate(ctx, c.Config().commandTemplate, {{"$cmd", cmd}}, c.Config().commandTemplateTimeout);
  if (!line) {
    return Fail(line.error(), "failed to evaluate command template");
  }
  auto words = process::SplitWords(*line);
  if (!words) {
    return Fail(words.error(), "failed to tokenise command");
  }
  if (words->empty()) {
    return Fail("invalid command; no tokens");
  }
  return Prepared{.command = cmd,
                  .options = {.Argv = std::move(*words),
                              .Stdin = process::Stream::kNull,
                              .Stdout = process::Stream::kPipe,
                              .Stderr = process::Stream::kNull,
                              .NewProcessGroup = true}};
}

// The bytes a chunk of output adds to the answer, where the output is one
// JSON string as LenientDump writes it: quotes, backslashes and control
// characters escaped (a NUL byte as six), a byte outside a valid UTF-8
// sequence as U+FFFD (three). A UTF-8 sequence cut off at the chunk's end
// waits in pending and is counted with the next chunk.
std::uint64_t AnswerBytes(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  std::size_t complete = pending.size();
  for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
    const auto c = static_cast<unsigned char>(pending[pending.size() - back]);
    if (c < 0x80) {
      break;
    }
    if (c >= 0xC0) {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (back < length) {
        complete = pending.size() - back;
      }
      break;
    }
  }
  const std::string written = canonical_json::LenientDump(nlohmann::json(pending.substr(0, complete)));
  pending.erase(0, complete);
  return written.size() - 2;  // without the quotes
}

}  // namespace

void C::Ops::runCommandRequestCallback(C& c, const integration::ServiceCall& call) {
  const Context& ctx = call.Ctx();
  call.Progress("starting command...");
  auto prepared = prepareCommand(c, ctx, call);
  if (!prepared) {
    c.Log.error("failed to prepare command", {{"error", prepared.error().what()}});
    call.Fail("failed to prepare command; err: " + prepared.error().what());
    return;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("running...");
  const auto log = c.Log.with({{"cmd", prepared->command}});
  std::shared_ptr<RunRecords> records;
  std::uint64_t limit = 0;
  {
    const core::MutexLock lock(c.runLock_);
    records = c.runRecords_;
    limit = c.shellCfg_.commandOutputLimit;
  }
  // The record, with its token in the command's environment, lets the next
  // agent end what the command started should this one be killed.
  std::optional<RunRecords::Entry> record;
  if (records != nullptr) {
    if (auto begun = records->Begin()) {
      record = std::move(*begun);
      prepared->options.Env.push_back(record->env);
    } else {
      log.warn("failed to record command", {{"error", begun.error().what()}});
    }
  }
  auto started = process::Process::Start(std::move(prepared->options));
  if (!started) {
    if (record) {
      records->End(*record);
    }
    log.error("failed to start command", {{"error", started.error().what()}});
    helper->ReportError(started.error().wrap("failed to start command"));
    return;
  }
  auto& command = **started;
  if (record) {
    if (auto written = records->Started(*record, command.Pid()); !written) {
      log.warn("failed to record command", {{"error", written.error().what()}});
    }
  }
  // The call's end, or output past the limit, kills the command's group.
  auto [running, endCommand] = WithCancel(ctx);
  command.BindContext(running);
  const auto out = command.TakeStdout();
  log.debug("running command...");
  // The limit bounds the output as the answer writes it (escapes and
  // replacement characters counted), and so what is kept meanwhile.
  std::string output;
  std::string pending;
  std::uint64_t written = 0;
  bool truncated = false;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      written += AnswerBytes(pending, std::string_view(buf, static_cast<std::size_t>(n)));
      if (written > limit) {
        truncated = true;
        endCommand();
        break;
      }
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) {
        log.error("failed to read command output", {{"error", std::strerror(errno)}});
      }
      break;
    }
  }
  const auto status = command.Wait();
  endCommand();
  if (record) {
    records->End(*record);
  }
  helper->StopProgress();
  std::string answer;
  if (!truncated) {
    answer = canonical_json::LenientDump(nlohmann::json(output));
    truncated = answer.size() - 2 > limit;  // a sequence cut off at the end, counted now
  }
  if (truncated) {
    const std::string message =
        fmt::format("command output exceeded the limit of {} bytes; the command was ended", limit);
    log.error("command output truncated", {{"limit", limit}, {"exitCode", status.ExitCode()}});
    helper->ReportErrorS(message);
    return;
  }
  if (!status.Success()) {
    log.error("command terminated with non-zero exit code", {{"error", status.String()}, {"exitCode", status.ExitCode()}});
    helper->ReportErrorS(fmt::format("command terminated with non-zero exit code: {}; err: {}", status.ExitCode(),
                                     status.String()));
    return;
  }
  log.debug("command terminated successfully");
  helper->ReportResult(std::move(answer));
}

}  // namespace tarvo::kinds::shell
