// Gate: what lets code on foreign threads (a callee answering into a served
// queue, say) use an owner while it runs. Each use holds a Pass; Close lets
// no use through from then on and waits for those under way, so that the
// owner may go once it returns.
//
//   if (const core::Gate::Pass pass(*gate); pass) { owner.Use(); }
//   gate->Close();  // in the owner's stop, before what the uses touch goes
#pragma once

#include <condition_variable>

#include "corelib/core/mutex.h"

namespace tarvo::core {

class Gate {
 public:
  // One use; false once the gate is closed.
  class Pass {
   public:
    explicit Pass(Gate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return open_; }

   private:
    Gate& gate_;
    bool open_ = false;
  };

  // Lets no use through from now on and waits for those under way.
  void Close();

 private:
  Mutex mu_;
  std::condition_variable free_;
  int users_ TARVO_GUARDED_BY(mu_) = 0;
  bool open_ TARVO_GUARDED_BY(mu_) = true;
};

}  // namespace tarvo::core
