// The entries written on a logger while a capture lives, and the check that
// an entry is a failure line with its trace.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

// A sink keeping the last `keep` entries as "<level>|<message>".
inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> capture_sink(std::size_t keep) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(keep);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
  return sink;
}

// Captures the entries of `logger` as "<level>|<message>" (the message with
// its trace lines, without the final line break) until destroyed.
class LogCapture {
public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger, std::size_t keep = 256)
      : logger_(std::move(logger)), sink_(capture_sink(keep)) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void stop() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> entries() const { return sink_->last_formatted(); }
  // The last entry whose first line is `head` ("" when none).
  std::string entry(const std::string& head) const {
    const auto all = entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->substr(0, it->find('\n')) == head) return *it;
    return "";
  }
  // The last entry whose first line starts with `start` ("" when none).
  std::string entry_starting(const std::string& start) const {
    const auto all = entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->rfind(start, 0) == 0) return *it;
    return "";
  }

private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Captures the entries of every logger as LogCapture does: the loggers
// registered when it starts (the default one among them) and the channels
// cloned from the default logger while it lives.
class EveryLogCapture {
public:
  explicit EveryLogCapture(std::size_t keep = 4096) : sink_(capture_sink(keep)) {
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) { l->sinks().push_back(sink_); });
  }
  ~EveryLogCapture() {
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) {
      auto& sinks = l->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    });
  }
  EveryLogCapture(const EveryLogCapture&) = delete;
  EveryLogCapture& operator=(const EveryLogCapture&) = delete;

  std::vector<std::string> entries() const { return sink_->last_formatted(); }
  // The entries at `level` ("error", "warning", ...), oldest first.
  std::vector<std::string> at_level(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.rfind(level + "|", 0) == 0) out.push_back(e);
    return out;
  }

private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Whether `entry` is the failure line `head` ("<level>|<text>") followed by
// its trace: the "Traceback" header on the next line, a frame naming
// `thrower` (the function that threw), the exception's type and text last.
// The trace's lines are never joined with a literal "\n".
inline ::testing::AssertionResult failure_line(const std::string& entry, const std::string& head,
                                               const std::string& thrower) {
  const auto fail = [&](const std::string& why) { return ::testing::AssertionFailure() << why << ":\n" << entry; };
  if (entry.empty()) return ::testing::AssertionFailure() << "no entry " << head;
  const std::string header = head + "\nTraceback (most recent call first):\n  at ";
  if (entry.rfind(header, 0) != 0) return fail("not the line '" + head + "' with its trace");
  bool named = false;
  std::size_t at = head.size() + 1;
  while (at < entry.size()) {
    const std::size_t end = std::min(entry.find('\n', at), entry.size());
    const std::string line = entry.substr(at, end - at);
    if (line.rfind("  at ", 0) == 0 && line.find(thrower) != std::string::npos) named = true;
    at = end + 1;
  }
  if (!named) return fail("no frame of " + thrower);
  // A value may hold an escaped line break; the trace's own lines never do.
  if (entry.find("\\nTraceback") != std::string::npos || entry.find("\\n  at ") != std::string::npos)
    return fail("the trace joined with a literal \\n");
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::testing
