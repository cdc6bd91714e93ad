// Keeps every span a test's tracer provider finishes.
#pragma once

#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/tracer/tracer.h"

namespace tarvo::testing::marmalade {

class SpanRecorder final : public tracer::SpanProcessor {
 public:
  void OnEnd(const tracer::SpanData& span) override {
    const core::MutexLock lock(mu_);
    spans_.push_back(span);
  }
  std::vector<tracer::SpanData> Spans() {
    const core::MutexLock lock(mu_);
    return spans_;
  }
  // The finished spans of the name, in order.
  std::vector<tracer::SpanData> Named(const std::string& name) {
    std::vector<tracer::SpanData> out;
    for (auto& span : Spans()) {
      if (span.name == name) {
        out.push_back(std::move(span));
      }
    }
    return out;
  }

 private:
  core::Mutex mu_;
  std::vector<tracer::SpanData> spans_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing::marmalade
