/*
 * Runs the self-test's checks as background tasks and draws their progress as one block of text
 * that is overwritten again and again. A task reports by changing an item's state or by swapping
 * the item a slot holds; the loop in UiWriter::Run turns the slots into text through Print.
 * LiveWriter then erases the rows it drew last, so its row count has to match what the terminal
 * did with the text. A shared counter of running groups and items ends the loop early, and the
 * context ends it when the budget is spent.
 */
#include "internal/selftest/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <fmt/format.h>

#include "corelib-shared/time/sync.h"
#include "corelib/colour/colour.h"
#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "internal/selftest/selftest.h"
#include "internal/selftest/webrtc_selftest.h"

namespace tarvo::selftest {

using namespace std::chrono_literals;

namespace {

// Spinner takes its counter modulo 10, so the number of frames here and that divisor have to
// change together.
constexpr const char* kFrames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                   "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};

std::string Pad(const std::string& text, std::size_t width) {
  // Padded by characters, not bytes.
  std::size_t chars = 0;
  for (const unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as 0xc3 0xa9 counts once.
    chars += (c & 0xc0) != 0x80 ? 1 : 0;
  }
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Callers add a separating space of their own: "Name" gets eight spaces here and one more before
// the subtitle. A title of 12 or more characters is kept whole and pushes the rest of its row to
// the right.
std::string Title12(const std::string& title) { return Pad(title, 12); }

// Puts the parts of a comma-separated list on rows of their own, indented by six spaces like the
// first part in UiWebRTC::Print.
std::string ReplaceCommas(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ',') {
      out += "\n      ";
    } else {
      out += c;
    }
  }
  return out;
}

// Tries the three standard streams first, so the width is still found when some of them are
// redirected. The result is above zero in every case, which Rows needs because it divides by it.
int TerminalWidth() {
  winsize ws{};
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    // The call can succeed and still report zero columns, so that answer is passed over like a
    // failure.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      return ws.ws_col;
    }
  }
  // Reaches the controlling terminal even when all three standard streams are redirected.
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty >= 0) {
    const bool ok = ::ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
    ::close(tty);
    if (ok) {
      return ws.ws_col;
    }
  }
  return 80;
}

// The columns a line takes: escape sequences take none, a character one,
// and the wide pictographs (the speed marks) two.
int Columns(std::string_view line) {
  int columns = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      // CSI: ESC [ parameters final byte (0x40-0x7e).
      std::size_t j = i + 1;
      // For "\x1b[32mok" j stops on the 'm' at index 4 and i goes on at 5, so just "ok" is
      // counted. An ESC without '[' is skipped together with the one byte after it.
      if (j < line.size() && line[j] == '[') {
        ++j;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    // The lead byte tells the length of the UTF-8 sequence. Four-byte characters, such as the
    // marks of colorByNetSpeedHealth, count two columns; the three-byte tick, cross and spinner
    // frames count one.
    const std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    columns += n == 4 ? 2 : 1;
    i += n;
  }
  return columns;
}

}  // namespace

// ---------------------------------------------------------------------------
// Live writer

LiveWriter::LiveWriter(std::FILE* out, int width) : out_(out), width_(width > 0 ? width : TerminalWidth()) {}

// Returns how many rows the cursor has to go up to reach the block's first row, which is the
// number Write erases next time. An empty block gives 0.
int LiveWriter::Rows(const std::string& block, int width) {
  int rows = 0;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    const bool last_open = end == std::string::npos;
    if (last_open) {
      end = block.size();
    }
    const int columns = Columns(std::string_view(block).substr(start, end - start));
    // Rounds up: at width 80, 80 columns give 159 / 80 = 1 row and 81 give 160 / 80 = 2. An empty
    // line has no columns but still takes a row.
    rows += columns == 0 ? 1 : (columns + width - 1) / width;
    // After a closing line break start equals the block's size and the loop ends, so "a\nb\n"
    // gives two rows and not three.
    start = end + 1;
    if (last_open) {
      // A final line without its line break leaves the cursor on it.
      rows -= 1;
    }
  }
  return rows;
}

// An empty block leaves both the screen and drawn_ as they are, so the next block still erases the
// right rows.
void LiveWriter::Write(const std::string& block) {
  if (block.empty()) {
    return;
  }
  std::string out;
  // Starts from the row below the old block and goes up one row at a time, erasing each, so the
  // cursor ends on the old block's first row. Erasing whole rows keeps the tail of a longer old
  // line from showing behind a shorter new one.
  for (int i = 0; i < drawn_; ++i) {
    out += "\x1b[1A\x1b[2K";
  }
  out += "\r";
  out += block;
  // The erasing and the new text go out in a single write and flush, which keeps the time the
  // block is missing from the screen short.
  std::fwrite(out.data(), 1, out.size(), out_);
  std::fflush(out_);
  drawn_ = Rows(block, width_);
}

// ---------------------------------------------------------------------------
// Items

void UiSlot::Set(UiResultPtr item) {
  const core::MutexLock lock(mu_);
  item_ = std::move(item);
}

// Returns a shared pointer of its own, so an item being printed stays alive when a task calls Set
// in the meantime, and the slot's lock isn't held during Print.
UiResultPtr UiSlot::Get() const {
  const core::MutexLock lock(mu_);
  return item_;
}

std::string Spinner(int counter) { return kFrames[counter % 10]; }

// Each number of dots stays for two counts: 0 and 1 give none, 2 and 3 one, 4 and 5 two, 6 and 7
// three, and 8 starts over.
std::string Dots(int counter) { return std::string(static_cast<std::size_t>((counter % 8) / 2), '.'); }

std::string Tick() { return colour::Success("\u2713"); }
std::string Cross() { return colour::Error("\u2718"); }

std::string colorByNetSpeedHealth(NetSpeedHealth health, const std::string& figure) {
  switch (health) {
    case NetSpeedGood: return "\U0001F985 " + colour::Success(figure);
    case NetSpeedModerate: return "\U0001F407 " + colour::Warning(figure);
    case NetSpeedPoor: return "\U0001F422 " + colour::Error(figure);
  }
  // Reached just for a value outside the three grades; the figure is then shown without mark or
  // style.
  return figure;
}

// Each call moves the spinner on by one frame, so its speed follows the number of drawings and not
// the clock. The first drawing shows frame 1, as the counter is raised before use.
std::string UiInProgress::Print() {
  const core::MutexLock lock(mu_);
  ++i_;
  return Spinner(i_) + " " + colour::Title(Title12(name_.title)) + " " + colour::Result(name_.subtitle);
}

std::string UiPassed::Print() {
  return Tick() + " " + colour::Success(Title12(name_.title)) + " " + colour::Result(name_.subtitle);
}

std::string UiFailed::Print() {
  return Cross() + " " + colour::Error(Title12(name_.title)) + " " + colour::Result(name_.subtitle) + " " +
         colour::Error(err_);
}

// The header and the list of slots are taken under the group's lock, the rows are printed after it
// is released. A row may therefore already show a newer state than the header above it.
std::string UiGroup::Print() {
  std::vector<UiSlotPtr> rows;
  std::string header;
  {
    const core::MutexLock lock(mu_);
    rows = results_;
    // Tested before isDone_, so one failed row turns the header into a cross while other rows
    // still run, and it stays so when the group is done.
    if (hasErr_) {
      header = Cross() + " " + colour::Error(Title12(name_.title));
    } else if (isDone_) {
      header = Tick() + " " + colour::Success(Title12(name_.title));
    } else {
      ++i_;
      header = Spinner(i_) + " " + colour::Title(Title12(name_.title)) + " " + colour::Result(name_.subtitle);
    }
  }
  for (const auto& row : rows) {
    header += "\n  " + row->Get()->Print();
  }
  return header;
}

void UiGroup::SetHasErr() {
  const core::MutexLock lock(mu_);
  hasErr_ = true;
}

// Blocks without looking at any context, so it belongs in a task. A group without rows is done at
// once and gets a tick.
void UiGroup::Wait() {
  core::UniqueLock lock(mu_);
  lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return running_ == 0; });
  isDone_ = true;
}

// The three setters share err_, and each overwrites it: an empty err clears an earlier one. The
// task in AddNetSpeedRunner stops at the first failure, so that error stays in place.
void UiNetSpeed::SetLatency(std::optional<LatencyResult> latency, std::string err) {
  const core::MutexLock lock(mu_);
  results_.Latency = latency;
  err_ = std::move(err);
}
void UiNetSpeed::SetDownload(std::optional<MbpsResult> rate, std::string err) {
  const core::MutexLock lock(mu_);
  results_.DownloadMbps = rate;
  err_ = std::move(err);
}
void UiNetSpeed::SetUpload(std::optional<MbpsResult> rate, std::string err) {
  const core::MutexLock lock(mu_);
  results_.UploadMbps = rate;
  err_ = std::move(err);
}

std::string UiNetSpeed::Print() {
  const core::MutexLock lock(mu_);
  ++i_;
  // Takes the place of the first missing figure, the one being measured or the one that failed;
  // later missing figures stay blank.
  const std::string mark = err_.empty() ? Dots(i_) : colour::Error(err_);
  std::string out;
  if (!err_.empty()) {
    out = Cross() + " " + colour::Error(Title12(name_));
  } else if (results_.Latency && results_.DownloadMbps && results_.UploadMbps) {
    out = Tick() + " " + colour::Success(Title12(name_));
  } else {
    out = Spinner(i_) + " " + colour::Title(Title12(name_));
  }
  out += '\n';
  out += colour::Result(fmt::format("  Server: {} ({})", serverName_, serverUrl_));
  bool missing = false;
  auto line = [&](const char* label, const std::optional<std::string>& figure) {
    // The label is padded to ten characters so that the figures line up: "Latency" gets three
    // spaces and then the separating one.
    out += fmt::format("\n    {:<10} ", label);
    if (figure) {
      out += *figure;
    } else if (!missing) {
      out += mark;
      missing = true;
    }
  };
  line("Latency", results_.Latency ? std::optional(colorByNetSpeedHealth(results_.Latency->Health,
                                                                         duration::Format(results_.Latency->Value)))
                                   : std::nullopt);
  auto rate = [](const std::optional<MbpsResult>& r) -> std::optional<std::string> {
    if (!r) {
      return std::nullopt;
    }
    return colorByNetSpeedHealth(r->Health, fmt::format("{:.3f} Mbps", r->Value));
  };
  line("Download", rate(results_.DownloadMbps));
  line("Upload", rate(results_.UploadMbps));
  return out;
}

UiWebRTC::UiWebRTC(std::vector<std::string> names) {
  for (auto& n : names) {
    results_.push_back({std::move(n), "", ""});
  }
}

void UiWebRTC::Set(std::size_t line, std::string details, std::string err) {
  const core::MutexLock lock(mu_);
  // An index past the last line is ignored.
  if (line < results_.size()) {
    results_[line].details = std::move(details);
    results_[line].err = std::move(err);
  }
}

std::string UiWebRTC::Print() {
  const core::MutexLock lock(mu_);
  ++i_;
  const std::string dots = Dots(i_);
  bool any_err = false;
  bool all_details = true;
  bool dotted = false;
  std::vector<std::string> lines;
  for (const auto& r : results_) {
    // A line's state follows from its two strings: an err means failed, details without an err
    // mean passed, and both empty mean still running. A check that passes therefore has to hand
    // over details for its line to get a tick.
    if (!r.err.empty()) {
      any_err = true;
      lines.push_back(fmt::format("  {} {} {}{}{}", Cross(), colour::Result(Pad(r.name, 40)), colour::Error(r.err),
                                  "\n      ", colour::Result(ReplaceCommas(r.details))));
    } else if (!r.details.empty()) {
      lines.push_back(fmt::format("  {} {}{}{}", Tick(), colour::Success(Pad(r.name, 40)), "\n      ",
                                  colour::Result(ReplaceCommas(r.details))));
    } else {
      all_details = false;
      lines.push_back("  " + colour::Title(r.name) + " " + (dotted ? "" : dots));
      dotted = true;
    }
  }
  std::string out;
  // One failed line marks the whole item with a cross, even while other lines are running.
  if (any_err) {
    out = Cross() + " " + colour::Error(Title12(name_));
  } else if (all_details) {
    out = Tick() + " " + colour::Success(Title12(name_));
  } else {
    out = Spinner(i_) + " " + colour::Title(Title12(name_)) + " " + colour::Result("");
  }
  out += "\n";
  for (std::size_t k = 0; k < lines.size(); ++k) {
    out += (k > 0 ? "\n" : "") + lines[k];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The view

void UiWriter::Counter::Add(int n) {
  const core::MutexLock lock(mu);
  running += n;
}

// Called once for each unit given to Add, after the item or group has its last state, because
// reaching zero makes Run do its final drawing.
void UiWriter::Counter::Done() {
  const core::MutexLock lock(mu);
  --running;
  cv.notify_all();
}

UiWriter::UiWriter(std::unique_ptr<LiveWriter> live) : w_(std::move(live)) {}

// A check that ignores the end of the budget (the clock check takes no
// context) is let go of: its task holds only what it shares with the view.
UiWriter::~UiWriter() { tasks_.abandon(); }

void UiWriter::add(UiSlotPtr slot) {
  const core::MutexLock lock(mu_);
  results_.push_back(std::move(slot));
}

// The group is shared because the builder, the view's slot and the running tasks all hold it, and
// any of them may be the last.
UiGroupBuilder::UiGroupBuilder(UiWriter& w, std::string title) : w_(w), g_(std::make_shared<UiGroup>(UiName{std::move(title), ""})) {}

// The check is spawned here, not in Start. Add all rows before Start: its task marks the group
// done as soon as it sees no row running.
UiGroupBuilder& UiGroupBuilder::AddBasicRunner(UiName name, Check check) {
  auto slot = std::make_shared<UiSlot>(std::make_shared<UiInProgress>(name));
  {
    const core::MutexLock lock(g_->mu_);
    // Raised before the task is spawned, so a check that ends at once can't bring the count below
    // zero.
    ++g_->running_;
    g_->results_.push_back(slot);
  }
  // The task owns this copy of name, and the check may change it. The row on screen has another
  // copy, so the change shows when the passed or failed row takes its place.
  w_.tasks_.spawn([group = g_, slot, name, check = std::move(check)](const Context&) mutable {
    auto status = check(name);
    if (!status) {
      group->SetHasErr();
      slot->Set(std::make_shared<UiFailed>(name, status.error().what()));
    } else {
      slot->Set(std::make_shared<UiPassed>(name));
    }
    // Lowered last: when Wait sees zero, the error flag and the rows are already final.
    const core::MutexLock lock(group->mu_);
    --group->running_;
    group->cv_.notify_all();
  });
  return *this;
}

void UiGroupBuilder::Start(const Context&) {
  // Counted before the waiting task exists, so Run can't see zero while this group is still open.
  w_.counter_->Add(1);
  w_.add(std::make_shared<UiSlot>(g_));
  w_.tasks_.spawn([group = g_, counter = w_.counter_](const Context&) {
    group->Wait();
    counter->Done();
  });
}

void UiWriter::AddNetSpeedRunner(const Context& ctx) {
  counter_->Add(1);
  auto slot = std::make_shared<UiSlot>(std::make_shared<UiInProgress>(UiName{"Internet Speed", ""}));
  add(slot);
  tasks_.spawn([ctx, slot, counter = counter_](const Context&) {
    auto servers = NetSpeedGetServers(ctx);
    if (!servers) {
      slot->Set(std::make_shared<UiFailed>(UiName{"Internet Speed", ""}, servers.error().what()));
    } else if (servers->empty()) {
      slot->Set(std::make_shared<UiFailed>(UiName{"Internet Speed", ""}, "no available servers"));
    } else {
      const SpeedTestServer server = servers->front();
      auto item = std::make_shared<UiNetSpeed>(server.Name, server.URL);
      // Put on screen before the first measurement; from here on the setters change this item in
      // place and each figure appears as it arrives.
      slot->Set(item);
      auto latency = NetSpeedTestLatency(ctx, server);
      item->SetLatency(latency ? std::optional(*latency) : std::nullopt, latency ? "" : latency.error().what());
      // A figure is measured only when the one before it succeeded, so a dead server doesn't use
      // up the budget three times.
      if (latency) {
        auto down = NetSpeedTestDownload(ctx, server);
        item->SetDownload(down ? std::optional(*down) : std::nullopt, down ? "" : down.error().what());
        if (down) {
          auto up = NetSpeedTestUpload(ctx, server);
          item->SetUpload(up ? std::optional(*up) : std::nullopt, up ? "" : up.error().what());
        }
      }
    }
    counter->Done();
  });
}

void UiWriter::AddWebRTCRunner(const Context& ctx, const std::vector<webrtc::ServerDef>& servers) {
  std::vector<std::string> names;
  for (const auto& s : servers) {
    names.push_back(s.Urls.empty() ? std::string("(no URL)") : s.Urls.front());
  }
  names.push_back("ICE & Streaming: P2P via Relay");
  auto item = std::make_shared<UiWebRTC>(std::move(names));
  // One for each of the two tasks below, which run side by side: one goes through the servers in
  // turn, the other makes the relayed connection.
  counter_->Add(2);
  tasks_.spawn([ctx, item, servers, counter = counter_](const Context&) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
      // Each server is tested alone, so a failure lands on that server's own line.
      auto [details, status] = WebRTCSelfTest(ctx, {servers[k]});
      item->Set(k, details, status ? "" : status.error().what());
    }
    counter->Done();
  });
  tasks_.spawn([ctx, item, servers, counter = counter_](const Context&) {
    auto relayed = WebRTCP2PSelfTest(ctx, servers);
    // Index servers.size() is the extra line added after the server names, so it has to stay last
    // in the list.
    item->Set(servers.size(), relayed ? *relayed : "", relayed ? "" : relayed.error().what());
    counter->Done();
  });
  add(std::make_shared<UiSlot>(item));
}

// Not a plain read: every Print moves its spinner on, so an extra call makes the animation jump a
// frame.
std::string UiWriter::Text() {
  std::vector<UiSlotPtr> items;
  {
    const core::MutexLock lock(mu_);
    items = results_;
  }
  std::string block;
  for (const auto& slot : items) {
    // The line break after every item leaves the cursor below the block, where the next Write
    // starts erasing.
    block += slot->Get()->Print() + "\n";
  }
  return block;
}

void UiWriter::update() { w_->Write(Text()); }

void UiWriter::Run(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  // Waits for the count to reach zero and then cancels run, which wakes the loop below before its
  // 100 ms are over. With nothing added this happens at once.
  Task ender(run, [counter = counter_, cancel = cancel](const Context& task) {
    core::UniqueLock lock(counter->mu);
    lock.Wait(counter->cv, task.stop_token(), [&]() TARVO_REQUIRES(counter->mu) { return counter->running == 0; });
    lock.Unlock();
    cancel();
  });
  for (;;) {
    // Read before the drawing, so an end that comes during a drawing is followed by one more.
    const bool ended = !run.wait_for(100ms);
    // The drawing after the end shows the final state of every item.
    update();
    if (ended) {
      break;
    }
  }
  cancel();
  // Needed when the context ended first: the ender may still be waiting for the count, and
  // stopping it wakes that wait.
  ender.stop();
}

std::unique_ptr<UiWriter> NewUi() { return std::make_unique<UiWriter>(std::make_unique<LiveWriter>()); }

void RunAndPrint(const Context& parent, std::chrono::nanoseconds budget) {
  auto [ctx, cancel] = WithTimeout(parent, budget);
  // Declared before the builders, which keep a reference to it and so have to be destroyed first.
  auto ui = NewUi();
  const auto whole = std::chrono::duration_cast<std::chrono::minutes>(budget);
  // Whole minutes plus the rest as a fraction: 90 s gives 1 + 30e9 / 60e9 = 1.5.
  const double minutes = static_cast<double>(whole.count()) +
                         static_cast<double>((budget - whole).count()) / 60'000'000'000.0;
  std::fputs((colour::Title("Running agent self-tests") + "\n").c_str(), stdout);
  std::fputs(fmt::format("Can take up to {:.1f} minutes\n", minutes).c_str(), stdout);
  std::fflush(stdout);

  UiGroupBuilder names(*ui, "Name Resolution");
  for (const auto& host : ResolutionTestNames(ctx)) {
    // Captures by value, because the check may still run after this function has returned. On
    // success the address is appended, so the row reads "host: address".
    names.AddBasicRunner({"Name", host}, [ctx, host](UiName& name) -> Status {
      auto address = ResolveNameSelfTest(ctx, host);
      if (!address) {
        return Fail(address.error());
      }
      name.subtitle += ": " + *address;
      return Ok();
    });
  }
  names.Start(ctx);

  const Targets targets = TargetsFromContext(ctx);
  ui->AddWebRTCRunner(ctx, targets.iceServers());

  const std::string time_url = TarvoTimeSyncAddress(ctx);
  UiGroupBuilder timesync(*ui, "Time Sync");
  timesync.AddBasicRunner({"HTTP Connection to Tarvo Time Server", time_url},
                          [ctx, time_url](UiName&) { return HttpSelfTest(ctx, time_url); });
  timesync.AddBasicRunner({"NTP Connection to NTP Server Pool", targets.ntpHost},
                          [ctx, ntp = targets.ntpHost](UiName&) { return NtpSelfTest(ctx, ntp); });
  timesync.AddBasicRunner({"Estimated System Clock Offset", ""}, [](UiName& name) -> Status {
    auto offset = time::Default().CheckTimeSync();
    // On a failure the clock keeps its previous offset, which is shown.
    name.subtitle = duration::Format(offset ? *offset : time::Default().GetClockOffset());
    if (!offset) {
      return Fail(offset.error());
    }
    return Ok();
  });
  timesync.Start(ctx);

  UiGroupBuilder tls(*ui, "HTTP w. TLS");
  for (const auto& endpoint : TLSEndpoints(ctx)) {
    tls.AddBasicRunner({"Endpoint", endpoint}, [ctx, endpoint](UiName&) { return DialTLSSelfTest(ctx, endpoint); });
  }
  tls.Start(ctx);

  ui->AddNetSpeedRunner(ctx);
  // Blocks until everything has ended or the budget is spent; the checks have been running since
  // they were added above.
  ui->Run(ctx);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  cancel();
}

}  // namespace tarvo::selftest
