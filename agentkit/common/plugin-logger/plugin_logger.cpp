#include "agentkit/common/plugin-logger/plugin_logger.h"

#include <algorithm>
#include <string>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::pluginlogger {

HostLogger HostLogger::Named(std::string name) const {
  HostLogger named = *this;
  named.module_ = std::move(name);
  return named;
}

void HostLogger::Trace(std::string_view msg, const nlohmann::json& fields) const { Log("trace", msg, fields); }
void HostLogger::Debug(std::string_view msg, const nlohmann::json& fields) const { Log("debug", msg, fields); }
void HostLogger::Info(std::string_view msg, const nlohmann::json& fields) const { Log("info", msg, fields); }
void HostLogger::Warn(std::string_view msg, const nlohmann::json& fields) const { Log("warn", msg, fields); }
void HostLogger::Error(std::string_view msg, const nlohmann::json& fields) const { Log("error", msg, fields); }

void HostLogger::Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) const {
  if (sink_ == nullptr) {
    return;
  }
  nlohmann::json object = fields.is_object() ? fields : nlohmann::json::object();
  object["@level"] = level;
  object["@message"] = msg;
  if (!module_.empty()) {
    object["@module"] = module_;
  }
  (*sink_)(canonical_json::LenientDump(object) + "\n");
}

void ConsoleCache::Add(std::string text) {
  const core::MutexLock lock(mu_);
  cache_.push_back(std::move(text));
  while (cache_.size() > max_entries_) {
    cache_.pop_front();
  }
}

std::vector<std::string> ConsoleCache::Get() {
  const core::MutexLock lock(mu_);
  return {cache_.begin(), cache_.end()};
}

std::shared_ptr<Adaptor> NewAdaptor(logging::Logger log) { return std::make_shared<Adaptor>(std::move(log)); }

std::shared_ptr<ConsoleCache> Adaptor::NewConsoleCache(std::size_t max_entries) {
  auto cache = std::make_shared<ConsoleCache>(max_entries);
  const core::MutexLock lock(mu_);
  cache_ = cache;
  return cache;
}

std::vector<std::string> Adaptor::GetArchivedMsgs() {
  const core::MutexLock lock(mu_);
  return {archive_.begin(), archive_.end()};
}

HostLogger Adaptor::GetHostLogger() {
  return HostLogger([self = weak_from_this()](std::string_view line) {
    if (auto adaptor = self.lock()) {
      adaptor->Write(line);
    }
  });
}

void Adaptor::Write(std::string_view bytes) {
  const core::MutexLock lock(mu_);
  while (!closed_ && !bytes.empty()) {
    const std::size_t room = kWorkBufferSize - held_.size();
    const std::size_t take = std::min(room, bytes.size());
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    DecodeLocked();
    if (held_.size() == kWorkBufferSize) {
      // A full work buffer without a complete object could never take more
      // input: start afresh with what comes next.
      held_.clear();
      if (!warned_overflow_) {
        warned_overflow_ = true;
        log_.warn("dropped plugin log output: no complete object within the buffer",
                  {{"bytes", kWorkBufferSize}});
      }
    }
  }
}

void Adaptor::Close() {
  const core::MutexLock lock(mu_);
  closed_ = true;
  held_.clear();
  held_.shrink_to_fit();
}

void Adaptor::DecodeLocked() {
  std::size_t start = 0;
  while (true) {
    // The end of the first top-level object after start: braces counted
    // outside strings, a backslash skipping the byte after it.
    int depth = 0;
    bool in_string = false;
    std::size_t end = std::string::npos;
    std::size_t first = std::string::npos;
    for (std::size_t i = start; i < held_.size(); ++i) {
      const char c = held_[i];
      if (first == std::string::npos) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
          continue;
        }
        if (c != '{') {
          // Bytes that cannot begin an object (the rest of one that was
          // dropped): passed over up to the next brace, rather than read as
          // part of an object that never balances.
          const auto brace = held_.find('{', i);
          held_.erase(0, brace == std::string::npos ? held_.size() : brace);
          start = 0;
          i = static_cast<std::size_t>(-1);
          continue;
        }
        first = i;
      }
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = !in_string;
      } else if (!in_string && c == '{') {
        ++depth;
      } else if (!in_string && c == '}') {
        if (depth == 1) {
          end = i;
          break;
        }
        --depth;
      }
    }
    if (end == std::string::npos) {
      held_.erase(0, first == std::string::npos ? held_.size() : start);
      return;
    }
    auto parsed = canonical_json::Parse(std::string_view(held_).substr(start, end + 1 - start));
    if (!parsed || !parsed->is_object()) {
      held_.clear();
      return;
    }
    start = end + 1;
    WriteLogLocked(std::move(parsed->get_ref<nlohmann::json::object_t&>()));
  }
}

void Adaptor::WriteLogLocked(nlohmann::json::object_t object) {
  logging::Level level = logging::kDefaultLevel;
  std::string message;
  object.erase("path");
  object.erase("@module");
  if (const auto it = object.find("@level"); it != object.end()) {
    if (it->second.is_string()) {
      level = logging::ConvertStringToLevel(it->second.get_ref<const std::string&>(), level);
    }
    object.erase(it);
  }
  if (const auto it = object.find("@message"); it != object.end()) {
    if (it->second.is_string()) {
      message = it->second.get<std::string>();
      if (archive_.size() == kArchiveSize) {
        archive_.pop_front();
      }
      archive_.push_back(message);
    }
    object.erase(it);
  }
  if (cache_ != nullptr && level == 5) {
    cache_->Add(message);
  }
  const logging::Severity severity = logging::ConvertLevelToLoggerLevel(level);
  if (!log_.enabled(severity)) {
    return;
  }
  logging::Logger line = log_;
  for (const auto& [key, value] : object) {
    // A second "level", "msg" or "time" in one line would hide the line's own.
    if (key != "level" && key != "msg" && key != "time") {
      line = line.with({{key, logging::RawJson{canonical_json::LenientDump(value)}}});
    }
  }
  line.log(severity, message);
}

}  // namespace tarvo::pluginlogger
