#include "internal/shared/agent-status/self_reset.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/call_carrier.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"

namespace tarvo::agent_status {

std::optional<Status> ResetForCall(const Context& call, const Context& component, const std::string& name,
                                   const logging::Logger& log, const std::function<void()>& answer) {
  std::shared_ptr<types::Resetter> resetter;
  std::string own;
  if (auto registry = dependency::FromContext(component)) {
    resetter = dependency::GetFromRegistry<types::Resetter>(*registry);
    if (auto id = dependency::GetFromRegistry<types::ComponentName>(*registry)) {
      own = id->String();
    }
  }
  if (resetter == nullptr) {
    return Status(Fail("resetter unavailable, could not reset component"));
  }
  const auto carrier = call.value<types::CallCarrier>();
  const bool carried_by_target = carrier != nullptr && !name.empty() && carrier->instance == name;
  if (!((!own.empty() && name == own) || carried_by_target)) {
    return resetter->ResetComponent(name);
  }
  // Either reset ends the call's context, and a carrier drops an answer
  // whose call has ended: the reset waits until the answer is given and the
  // carrier has sent it. Its thread is started first: a reset the system
  // refuses a thread for is answered with that error, never with success.
  const bool carried = carrier != nullptr;
  const Context delivered = carried ? carrier->delivered : Context::Background();
  auto [answered, mark_answered] = WithCancel(Context::Background());
  TaskGroup reset(Context::Background(), "self-reset");
  if (auto started = reset.spawn([resetter, name, log, delivered, carried, answered](const Context&) {
        answered.wait();
        if (carried) {
          // The receiver gives up on a silent call after 10 s: the answer is
          // out or lost by then.
          (void)delivered.wait_for(std::chrono::seconds(10));
        }
        if (auto done = resetter->ResetComponent(name); !done) {
          log.error("could not reset component", {{"name", name}, {"err", done.error()}});
        }
      });
      !started) {
    return Status(Fail(started.error(), "could not reset component {}", name));
  }
  answer();
  mark_answered();
  reset.abandon();  // the reaper joins it once the reset has run
  return std::nullopt;
}

Result<SelfTestRequest> ReadSelfTestRequest(std::string_view payload) {
  auto req = canonical_json::Parse(payload);
  if (!req) {
    return Fail(std::move(req.error()));
  }
  if (!req->is_object()) {
    return Fail("the request is not a JSON object");
  }
  SelfTestRequest out;
  if (auto f = req->find("format"); f != req->end() && f->is_string()) {
    out.format = f->get<std::string>();
  }
  if (auto t = req->find("tests"); t != req->end() && t->is_array()) {
    for (const auto& name : *t) {
      if (name.is_string()) {
        out.tests.push_back(name.get<std::string>());
      }
    }
  }
  return out;
}

std::map<std::string, std::vector<selftest::TestResult>> RunSelfTests(const Context& call, const Context& component,
                                                                      const std::vector<std::string>& tests,
                                                                      servicehelpers::ServiceResponseHelper& helper) {
  // The suites read the platform's addresses and the settings from the
  // agent's registry.
  Context run = dependency::WithRegistry(call, dependency::FromContext(component));
  auto queue = std::make_shared<Channel<selftest::TestDataPtr>>(0);
  TaskGroup runner(run);
  runner.spawn([queue, tests](const Context& task) { selftest::RunWithChannel(task, queue, tests); });
  helper.SetProgressMessage("running self-test...");
  std::map<std::string, std::vector<selftest::TestResult>> results;
  while (auto record = queue->receive(call)) {
    results[(*record)->Test] = (*record)->Results;
    helper.SetProgressMessage(fmt::format("completed {} checks...", results.size()));
  }
  queue->close();
  return results;
}

std::string SelfTestPayload(const std::string& format,
                            const std::map<std::string, std::vector<selftest::TestResult>>& results) {
  if (strings::ToLower(format) == "text") {
    return canonical_json::LenientDump(nlohmann::json(selfTestResultsToString(results)));
  }
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [suite, list] : results) {
    all[suite] = list;
  }
  return canonical_json::LenientDump(all);
}

std::string selfTestResultsToString(const std::map<std::string, std::vector<selftest::TestResult>>& results) {
  std::vector<std::string> blocks;
  for (const auto& [suite, list] : results) {
    std::string block = suite + "\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        block += "\n";
      }
      block += fmt::format("{} {:<40} {}", list[i].Success ? "[PASS]" : "[FAIL]", list[i].Name, list[i].Details);
    }
    blocks.push_back(std::move(block));
  }
  std::sort(blocks.begin(), blocks.end());
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out += (i > 0 ? "\n" : "") + blocks[i];
  }
  return out;
}

}  // namespace tarvo::agent_status
