// The terminal run of the self-test: every check runs at once and shows
// itself live in a block of lines redrawn in place every 100 ms (a spinner
// while it runs, a tick or a cross when done, the speed and WebRTC figures
// as they come).
//
//   RunAndPrint(ctx, std::chrono::seconds(120));   // returns when all are done or the budget is spent
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/selftest/netspeed.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::selftest {

// Runs every check of the self-test live on standard output until all have
// finished or the budget has run out, then prints an empty line.
void RunAndPrint(const Context& ctx, std::chrono::nanoseconds budget);

// A live terminal writer: each Write replaces the block drawn before (cursor
// up and erase, once per drawn line, lines that wrapped at the terminal's
// width counted as the rows they took).
class LiveWriter {
 public:
  // out: where to draw; width: the terminal's width in columns (0: read from
  // the controlling terminal, 80 when there is none).
  explicit LiveWriter(std::FILE* out = stdout, int width = 0);
  void Write(const std::string& block);
  // The rows the text takes at the width.
  static int Rows(const std::string& block, int width);

 private:
  std::FILE* out_;
  int width_;
  int drawn_ = 0;
};

// What every displayed thing offers: its current text, one or more lines
// without a final line break.
class UiResult {
 public:
  virtual ~UiResult() = default;
  virtual std::string Print() = 0;
};
using UiResultPtr = std::shared_ptr<UiResult>;

// A place for one item whose content a task replaces when its check ends.
class UiSlot {
 public:
  explicit UiSlot(UiResultPtr item) : item_(std::move(item)) {}
  void Set(UiResultPtr item);
  UiResultPtr Get() const;

 private:
  mutable core::Mutex mu_;
  UiResultPtr item_ TARVO_GUARDED_BY(mu_);
};
using UiSlotPtr = std::shared_ptr<UiSlot>;

struct UiName {
  std::string title;
  std::string subtitle;
};

// The text forms, for tests.
std::string Spinner(int counter);
std::string Dots(int counter);
std::string Tick();
std::string Cross();
// The grade mark and the figure in the grade's style.
std::string colorByNetSpeedHealth(NetSpeedHealth health, const std::string& figure);

class UiInProgress final : public UiResult {
 public:
  explicit UiInProgress(UiName name) : name_(std::move(name)) {}
  std::string Print() override;

 private:
  UiName name_;
  core::Mutex mu_;
  int i_ TARVO_GUARDED_BY(mu_) = 0;
};

class UiPassed final : public UiResult {
 public:
  explicit UiPassed(UiName name) : name_(std::move(name)) {}
  std::string Print() override;

 private:
  UiName name_;
};

class UiFailed final : public UiResult {
 public:
  UiFailed(UiName name, std::string err) : name_(std::move(name)), err_(std::move(err)) {}
  std::string Print() override;

 private:
  UiName name_;
  std::string err_;
};

class UiWriter;

class UiGroup final : public UiResult {
 public:
  explicit UiGroup(UiName name) : name_(std::move(name)) {}
  std::string Print() override;
  void SetHasErr();
  void Wait();

 private:
  friend class UiGroupBuilder;
  UiName name_;
  std::vector<UiSlotPtr> results_;
  core::Mutex mu_;
  std::condition_variable cv_;
  int running_ TARVO_GUARDED_BY(mu_) = 0;
  bool hasErr_ TARVO_GUARDED_BY(mu_) = false;
  bool isDone_ TARVO_GUARDED_BY(mu_) = false;
  int i_ = 0;
};

// Adds rows to a group; each row's check starts when it is added. The check
// may change the row's name (the passed or failed row shows it as it is when
// the check ends).
class UiGroupBuilder {
 public:
  UiGroupBuilder(UiWriter& w, std::string title);
  using Check = std::function<Status(UiName& name)>;
  UiGroupBuilder& AddBasicRunner(UiName name, Check check);
  void Start(const Context& ctx);

 private:
  UiWriter& w_;
  std::shared_ptr<UiGroup> g_;
};

class UiNetSpeed final : public UiResult {
 public:
  UiNetSpeed(std::string server_name, std::string server_url)
      : serverName_(std::move(server_name)), serverUrl_(std::move(server_url)) {}
  std::string Print() override;
  void SetLatency(std::optional<LatencyResult> latency, std::string err);
  void SetDownload(std::optional<MbpsResult> rate, std::string err);
  void SetUpload(std::optional<MbpsResult> rate, std::string err);

 private:
  core::Mutex mu_;
  NetSpeedResults results_ TARVO_GUARDED_BY(mu_);
  std::string name_ TARVO_GUARDED_BY(mu_) = "Internet Speed";
  std::string serverName_ TARVO_GUARDED_BY(mu_);
  std::string serverUrl_ TARVO_GUARDED_BY(mu_);
  std::string err_ TARVO_GUARDED_BY(mu_);
  int i_ TARVO_GUARDED_BY(mu_) = 0;
};

struct UiWebRTCResult {
  std::string name;
  std::string details;
  std::string err;
};

class UiWebRTC final : public UiResult {
 public:
  explicit UiWebRTC(std::vector<std::string> names);
  std::string Print() override;
  void Set(std::size_t line, std::string details, std::string err);

 private:
  core::Mutex mu_;
  std::string name_ TARVO_GUARDED_BY(mu_) = "WebRTC";
  std::vector<UiWebRTCResult> results_ TARVO_GUARDED_BY(mu_);
  int i_ TARVO_GUARDED_BY(mu_) = 0;
};

// The whole view: the top-level items in order, the tasks behind them, and
// the refresh loop.
class UiWriter {
 public:
  explicit UiWriter(std::unique_ptr<LiveWriter> live);
  ~UiWriter();
  void AddNetSpeedRunner(const Context& ctx);
  void AddWebRTCRunner(const Context& ctx, const std::vector<webrtc::ServerDef>& servers);
  // Draws every 100 ms until every group and item has ended or ctx ends; the
  // last drawing shows the final state.
  void Run(const Context& ctx);
  // Draws one block now.
  void update();
  // The block as update draws it.
  std::string Text();

 private:
  friend class UiGroupBuilder;
  // The groups and items still running; shared with their tasks, which may
  // outlive the view (a check that ignores the end of the budget is let go of).
  struct Counter {
    core::Mutex mu;
    std::condition_variable_any cv;
    int running TARVO_GUARDED_BY(mu) = 0;
    void Add(int n);
    void Done();
  };
  void add(UiSlotPtr slot);

  std::unique_ptr<LiveWriter> w_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  core::Mutex mu_;
  std::vector<UiSlotPtr> results_ TARVO_GUARDED_BY(mu_);
  TaskGroup tasks_;
};

// A view on standard output.
std::unique_ptr<UiWriter> NewUi();

}  // namespace tarvo::selftest
