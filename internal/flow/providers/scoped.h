// Scope holders the flow runtimes share.
#pragma once

#include <utility>

#include "corelib/tracer/tracer.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers {

// Holds one count of a flow's wait group while it lives.
struct WaitGroupCount {
  explicit WaitGroupCount(types::FlowWaitGroupPtr g) : wg(std::move(g)) {
    if (wg) {
      wg->Add(1);
    }
  }
  ~WaitGroupCount() {
    if (wg) {
      wg->Done();
    }
  }
  WaitGroupCount(const WaitGroupCount&) = delete;
  WaitGroupCount& operator=(const WaitGroupCount&) = delete;
  types::FlowWaitGroupPtr wg;
};

// Ends a span when it goes.
struct SpanEnd {
  ~SpanEnd() {
    if (span) {
      span->End();
    }
  }
  tracer::SpanPtr span;
};

}  // namespace tarvo::flow::providers
