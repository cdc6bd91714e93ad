// A job queue: jobs run one at a time, in arrival order, from a queue bounded
// by the total size of the waiting jobs.
//
// A new item is always accepted: when it would push the total over the bound,
// the oldest waiting items are dropped (each logged, told through Drop and
// counted through the size-exceeded callback) until it fits, or until it is
// alone. Items may carry conditions, such as a deadline on the agent clock,
// checked when the item is made and again just before it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/logging/logging.h"
#include "corelib/time/clock.h"

namespace tarvo::job_queue {

// What a work item runs.
using Job = std::function<void(const Context& ctx)>;

class WorkItem {
 public:
  virtual ~WorkItem() = default;
  // Tells the item that it was dropped from the queue without running.
  virtual void Drop() = 0;
  // Runs the item with the queue's context.
  virtual void Execute(const Context& ctx) = 0;
  virtual std::uint64_t Size() const = 0;
};

using WorkItemPtr = std::unique_ptr<WorkItem>;

// The input end of a queue. A put queues the item at once (dropping the oldest
// waiting items past the bound) and waits only for the queue's lock; it is
// refused, returning false, once the queue has stopped.
class Input {
 public:
  virtual ~Input() = default;
  virtual bool send(WorkItemPtr item) = 0;
};

class JobQueue {
 public:
  virtual ~JobQueue() = default;
  virtual Input& In() = 0;
  // Starts a worker bound to ctx and returns at once. When ctx ends the worker
  // stops at its next wait and the queue stops taking items; items still
  // waiting are neither run nor dropped.
  virtual void Run(const Context& ctx) = 0;
};

class jobQueue;
class workItem;
using QueueOption = std::function<void(jobQueue&)>;
using WorkItemOption = std::function<void(workItem&)>;

// The queue logs to this logger (default: one that writes nothing).
QueueOption WithLogger(logging::Logger logger);
// Called once for each item dropped for size.
QueueOption WithOnSizeExceeded(std::function<void()> callback);
// The text of the line logged for each item dropped for size (default
// kDiscardingNextItem).
QueueOption WithDropMessage(std::string message);
// Items that come less than window apart (a burst) wake the worker once per
// window instead of once each: a worker that has run such an item and finds
// the queue empty naps for window, unwoken by puts, and then runs what came
// meanwhile. An item that comes after a quiet spell wakes it at once. Each
// item of a burst waits at most window longer; the worker is woken (and
// takes its producer's processor) a few times per burst instead of per
// item. Default: off, every put to an idle worker wakes it.
QueueOption WithBatchedWakes(std::chrono::microseconds window);

inline constexpr const char* kDiscardingNextItem = "queue size exceeded, discarding next item";
inline constexpr const char* kDiscardingOldestItem = "queue size exceeded, discarding oldest item";

std::unique_ptr<JobQueue> New(std::uint64_t maxSize, std::vector<QueueOption> options = {});

// The item logs to this logger (default: one that writes nothing).
WorkItemOption WithWorkItemLogger(logging::Logger logger);
// The clock a deadline is read on: the agent clock unless told otherwise
// (the local gateways read the first-generation one).
using NowFunc = time::TimePoint (*)();

// The item runs only while the clock has not passed the deadline (a time
// exactly at the deadline passes); each time the condition is found failed,
// the callbacks run in order.
WorkItemOption WithDeadline(time::TimePoint deadline, std::vector<std::function<void()>> callbacks = {},
                            NowFunc now = time::Now);
// WithDeadline at the agent clock's time now plus the timeout.
WorkItemOption WithTimeout(std::chrono::nanoseconds timeout, std::vector<std::function<void()>> callbacks = {});

// Makes a work item, or gives null (after logging "work item was not queued")
// when one of its conditions already fails.
WorkItemPtr NewWorkItem(Job job, std::uint64_t size, std::vector<WorkItemOption> options = {});

}  // namespace tarvo::job_queue
