// Helpers of the gstreamer kind's tests: a logger whose lines a test reads,
// an output monitor that keeps what it is given, and an instrumentation that
// records every value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"
#include "internal/instrumentation/instrumentation.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::gstreamer::testutil {

struct TestLog {
  // The output is declared before the logger because members are initialised in declaration order
  // and the logger's initialiser hands this pointer to with_output.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The level is kTrace so that a test can also look for the lowest lines, such as the templater's
  // "generated pipeline to run".
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  std::vector<nlohmann::json> With(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*out, msg); }
  std::size_t Count(std::string_view msg) const { return With(msg).size(); }
};

// Keeps every chunk written to it.
class CapturingWriter final : public gst_logging::IOWriter {
 public:
  bool IsResourceUnavailableDetected() const override { return false; }
  void SetPipelineHealthy() override {}
  void SetPipelineHealthyCB(std::function<void()>) override {}
  // Reports the whole chunk as taken, so a caller that compares the count with what it passed sees
  // no short write.
  std::size_t Write(std::string_view chunk) override {
    core::MutexLock lock(mu_);
    text_.append(chunk);
    return chunk.size();
  }
  // Returns a copy made under the lock, so a test can inspect the text while another thread goes
  // on writing.
  std::string Text() const {
    core::MutexLock lock(mu_);
    return text_;
  }

 private:
  mutable core::Mutex mu_;
  std::string text_ TARVO_GUARDED_BY(mu_);
};

// Records the values given to its endpoints, in order, per key.
class RecordingInstrumentation final : public instrumentation::Instrumentation,
                                       public std::enable_shared_from_this<RecordingInstrumentation> {
 public:
  // shared_from_this needs the recorder to be owned by a shared_ptr already; on a stack object it
  // throws std::bad_weak_ptr. The endpoint then keeps the recorder alive.
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<RecordingEndpoint>(shared_from_this(), std::string(topic));
  }
  // A key that was never recorded gives an empty vector, and find adds no entry for it, so asking
  // does not change what Keys returns.
  std::vector<nlohmann::json> Values(const std::string& key) const {
    core::MutexLock lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? std::vector<nlohmann::json>{} : it->second;
  }
  // The keys come out sorted by the map, not in the order of their first recording.
  std::vector<std::string> Keys() const {
    core::MutexLock lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [key, v] : values_) {
      keys.push_back(key);
    }
    return keys;
  }
  void Record(const std::string& key, const nlohmann::json& value) {
    core::MutexLock lock(mu_);
    values_[key].push_back(value);
  }

 private:
  class RecordingEndpoint final : public instrumentation::Endpoint {
   public:
    RecordingEndpoint(std::shared_ptr<RecordingInstrumentation> owner, std::string topic)
        : owner_(std::move(owner)), topic_(std::move(topic)) {}
    // Async stores the value before it returns, just as Sync does, so a test need not wait for it.
    void Async(const instrumentation::Value& value) override { owner_->Record(topic_, value); }
    using instrumentation::Endpoint::Expect;
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override { owner_->Record(topic_, value); }
    std::string Topic() override { return topic_; }

   private:
    std::shared_ptr<RecordingInstrumentation> owner_;
    std::string topic_;
  };

  // Mutable so that the const readers can lock it too.
  mutable core::Mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> values_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::gstreamer::testutil
