// The progress of a long-running device operation, as the device code hands
// it to the service call that waits for the operation (see operation.h).
#pragma once

#include <memory>
#include <string>

#include "corelib/core/channel.h"
#include "corelib/core/error.h"

namespace tarvo::integration {

class Progress {
 public:
  virtual ~Progress() = default;
  // The operation's error when this progress reports a failure, else Ok.
  virtual Status Error() const = 0;
  // True for the last progress of the operation.
  virtual bool IsLast() const = 0;
  // A text for people.
  virtual std::string Print() const = 0;
};

using ProgressPtr = std::shared_ptr<const Progress>;
// Progress handed from an operation to its service call: a rendezvous queue
// (a send waits until the call's progress task takes the value).
using ProgressQueue = std::shared_ptr<Channel<ProgressPtr>>;

}  // namespace tarvo::integration
