#include "platform/log/LogState.h"

#include "os/LogFile.h"
#include "os/SystemInfo.h"
#include "platform/log/RotatableFileSink.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

namespace log_writer {

std::atomic<int> gThreshold{static_cast<int>(LogLevel::Off)};

namespace {

// Set while the state exists; writers count themselves in gInFlight so that
// the destructor can wait for the last one to leave before tearing down.
std::atomic<LogState*> gLive{nullptr};
std::atomic<int> gInFlight{0};
std::atomic<uint64_t> gDroppedAtExit{0};
// Set when the process ends with its other threads gone (see
// Log::abandonAtProcessEnd()).
std::atomic<bool> gAbandoned{false};

// What an abandoned log leaves behind: kept, never destroyed, so that
// nothing waits for the writer's vanished thread.
struct AbandonedParts {
  std::shared_ptr<LineSink> sink;
  std::shared_ptr<RecordQueue> queue;
};
union AbandonedSlot {
  constexpr AbandonedSlot() : unused(0) {}
  ~AbandonedSlot() {}
  char unused;
  AbandonedParts parts;
};
AbandonedSlot gAbandonedSlot;

// A burst of a few thousand records at once fits; each slot keeps about
// 0.8 KiB, more once a longer record has passed through it.
constexpr size_t kQueueRecords = 4096;
constexpr size_t kMaxTextBytes = 65536;
constexpr const char kTruncated[] = " [truncated]";
constexpr const char kPattern[] = "%Y-%m-%d %H:%M:%S.%e %-7l %v";
constexpr const char kJournalPattern[] = "%*%-7l %v";
constexpr auto kFlushTimeout = std::chrono::seconds(5);
constexpr auto kMarkerRetry = std::chrono::milliseconds(200);
constexpr auto kExitWait = std::chrono::seconds(5);

static_assert(std::is_same_v<int64_t, long> || std::is_same_v<int64_t, long long>, "no 64-bit length modifier");
constexpr const char* k64BitModifier = std::is_same_v<int64_t, long> ? "l" : "ll";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool parseLevel(const char* text, LogLevel& level) {
  static const struct {
    const char* name;
    LogLevel level;
  } kNames[] = {{"debug", LogLevel::Debug}, {"warning", LogLevel::Warning}, {"error", LogLevel::Error}, {"off", LogLevel::Off}};
  for (const auto& entry : kNames) {
    if (equalsIgnoringCase(text, entry.name)) {
      level = entry.level;
      return true;
    }
  }
  return false;
}

spdlog::level::level_enum toSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Warning:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

// The journal's priority prefix ("<3>"), so that `journalctl -p` sorts
// records by level.
class JournalPriority final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* prefix = msg.level >= spdlog::level::err ? "<3>" : msg.level >= spdlog::level::warn ? "<4>" : "<7>";
    dest.append(prefix, prefix + 3);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

std::unique_ptr<spdlog::sinks::sink> makeTarget(const std::string& path) {
  std::unique_ptr<spdlog::sinks::sink> target;
  // Lines end in a line feed on every system, so one reader serves all.
  if (path.empty()) {
    target = std::make_unique<spdlog::sinks::stderr_sink_st>();
    if (os::standardErrorIsJournal()) {
      // The journal stamps each line itself.
      auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
      formatter->add_flag<JournalPriority>('*').set_pattern(kJournalPattern);
      target->set_formatter(std::move(formatter));
      return target;
    }
  } else {
    target = std::make_unique<RotatableFileSink>(path);
  }
  target->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, "\n"));
  return target;
}

// The format with each %I64 length replaced by the platform's 64-bit one,
// built in out; the format itself when it has none.
template <typename Buffer>
const char* translateFormat(const char* format, Buffer& out) {
  if (std::strstr(format, "I64") == nullptr) {
    return format;
  }
  out.clear();
  for (const char* p = format; *p != '\0';) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(std::string_view(p));
      break;
    }
    // Through the directive's flags, width and precision.
    const char* q = percent + 1;
    if (*q == '%') {
      ++q;
    } else {
      q += std::strspn(q, "-+ #0'");
      q += std::strspn(q, "0123456789*.");
    }
    out.append(std::string_view(p, static_cast<size_t>(q - p)));
    p = q;
    if (std::strncmp(p, "I64", 3) == 0) {
      out.append(std::string_view(k64BitModifier));
      p += 3;
    }
  }
  out.push_back('\0');
  return out.data();
}

// Length of the longest prefix of text[0, limit) that does not end inside a
// double-byte character.
size_t gbkBoundary(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < limit) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t width = (byte >= 0x81 && byte <= 0xfe) ? 2 : 1;
    if (i + width > limit) {
      break;
    }
    i += width;
  }
  return i;
}

// Formats into text, in the room it has when the record fits, capped at
// kMaxTextBytes.
template <typename Buffer>
void formatText(const char* printfFormat, const char* format, va_list args, Buffer& text) {
  va_list again;
  va_copy(again, args);
  text.resize(text.capacity());
  const int length = std::vsnprintf(text.data(), text.size(), printfFormat, args);
  if (length < 0) {
    va_end(again);
    text.clear();
    text.append(std::string_view("[unformattable] "));
    text.append(std::string_view(format));
    return;
  }
  if (static_cast<size_t>(length) < text.size()) {
    va_end(again);
    text.resize(static_cast<size_t>(length));
    return;
  }
  const size_t kept = std::min(static_cast<size_t>(length), kMaxTextBytes);
  text.resize(kept + 1);
  std::vsnprintf(text.data(), kept + 1, printfFormat, again);
  va_end(again);
  text.resize(kept);
  if (static_cast<size_t>(length) > kMaxTextBytes) {
    text.resize(gbkBoundary(std::string_view(text.data(), kept), kept));
    text.append(std::string_view(kTruncated));
  }
}

// One record's line, "module category thread text", the text in UTF-8.
// text holds the printf result; line is also where a translated format is
// built for the moment. Returns where the text begins in line.
template <typename TextBuffer, typename LineBuffer>
size_t formatLine(GbkToUtf8& converter, int64_t module, uint32_t category, const char* format, va_list args,
                TextBuffer& text, LineBuffer& line) {
  const char* printfFormat = translateFormat(format, line);
  formatText(printfFormat, format, args, text);
  line.clear();
  fmt::format_to(fmt::appender(line), "{:#x} {} {} ", static_cast<uint64_t>(module), category, os::currentThreadId());
  const size_t prefix = line.size();
  line.resize(prefix + text.size() * GbkToUtf8::kMaxExpansion);
  line.resize(prefix + converter.convert(std::string_view(text.data(), text.size()), line.data() + prefix));
  return prefix;
}

}  // namespace

class LogState::Guard {
 public:
  Guard() {
    gInFlight.fetch_add(1);
    mState = gLive.load();
  }
  ~Guard() { gInFlight.fetch_sub(1); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  LogState* state() const { return mState; }

 private:
  LogState* mState;
};

LogState::LogState() {
  const char* levelSetting = std::getenv("ORTOLAN_LOG_LEVEL");
  LogLevel level = LogLevel::Warning;
  const bool levelUnknown = levelSetting != nullptr && !parseLevel(levelSetting, level);
  mLevel.store(static_cast<int>(level));

  const char* fileSetting = std::getenv("ORTOLAN_LOG_FILE");
  bool fileFailed = false;
  try {
    std::unique_ptr<spdlog::sinks::sink> target;
    if (fileSetting != nullptr && *fileSetting != '\0') {
      try {
        target = makeTarget(fileSetting);
      } catch (const std::exception&) {
        fileFailed = true;
      }
    }
    if (!target) {
      target = makeTarget(std::string());
    }
    mSink = std::make_shared<LineSink>(std::move(target));
    mQueue = std::make_shared<RecordQueue>(kQueueRecords, [this](const RecordQueue::Slot& slot) { writeOut(slot); });
    RecordQueue* queue = mQueue.get();
    // Runs on the writer thread, so the queue outlives every call.
    mSink->setQueueEmpty([queue] { return queue->empty(); });
  } catch (...) {
    // No writer: captures still work, the sink stays silent.
    mQueue.reset();
    mSink.reset();
  }

  gLive.store(this);
  {
    MutexLock lock(mMutex);
    updateThreshold();
  }

  if (levelUnknown) {
    Log::writeWarning(0, 0, "ORTOLAN_LOG_LEVEL=%s is not debug, warning, error or off; using warning", levelSetting);
  }
  if (fileFailed) {
    Log::writeError(0, 0, "ORTOLAN_LOG_FILE=%s cannot be opened; writing to standard error", fileSetting);
  }
}

LogState::~LogState() {
  gLive.store(nullptr);
  gThreshold.store(static_cast<int>(LogLevel::Off));
  if (gAbandoned.load()) {
    // The writer's thread is gone and any lock may be held by a thread that
    // vanished: nothing here may wait. The system reclaims the memory.
    new (&gAbandonedSlot.parts) AbandonedParts{std::move(mSink), std::move(mQueue)};
    return;
  }
  // A writer that got in before the store above finishes its record.
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (gInFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A capture change that raced with the first store may have lowered it.
  gThreshold.store(static_cast<int>(LogLevel::Off));

  if (mQueue) {
    const uint64_t lost = dropped();
    // The writer writes out everything queued, then its thread is joined.
    mQueue.reset();
    mSink->flush();
    gDroppedAtExit.store(lost);
  }
}

void LogState::write(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args) {
  Guard guard;
  if (LogState* state = guard.state()) {
    state->writeRecord(level, module, category, format, args);
  }
}

void LogState::writeRecord(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args) {
  const bool toSink = mQueue && static_cast<int>(level) >= mLevel.load(std::memory_order_relaxed);
  const bool toCaptures = mCapturing.load(std::memory_order_acquire);
  if ((!toSink && !toCaptures) || format == nullptr) {
    return;
  }
  const auto now = RecordQueue::Clock::now();
  if (!toCaptures) {
    // Formatted in the queue's own slot: a caller's stack (a delivery
    // thread's, say) holds none of it.
    RecordQueue::Slot* slot = mQueue->reserve();
    if (slot == nullptr) {
      return;
    }
    slot->level = level;
    slot->time = now;
    try {
      formatLine(mConverter, module, category, format, args, slot->text, slot->line);
    } catch (...) {
      // Published all the same, as a record the writer skips: the slot
      // must come back round.
      slot->line.clear();
      mFailures.fetch_add(1, std::memory_order_relaxed);
    }
    mQueue->publish(slot);
    return;
  }
  writeCaptured(level, module, category, format, args, now, toSink);
}

void LogState::writeCaptured(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args,
                             RecordQueue::Clock::time_point now, bool toSink) {
  try {
    fmt::basic_memory_buffer<char, 1024> text;
    fmt::basic_memory_buffer<char, 2048> line;
    const size_t prefix = formatLine(mConverter, module, category, format, args, text, line);
    deliver(LogRecord{level, module, category, format, std::string(line.data() + prefix, line.size() - prefix)});
    if (toSink) {
      if (RecordQueue::Slot* slot = mQueue->reserve()) {
        slot->level = level;
        slot->time = now;
        slot->line.clear();
        try {
          slot->line.append(std::string_view(line.data(), line.size()));
        } catch (...) {
          slot->line.clear();
          mFailures.fetch_add(1, std::memory_order_relaxed);
        }
        mQueue->publish(slot);
      }
    }
  } catch (...) {
    mFailures.fetch_add(1, std::memory_order_relaxed);
  }
}

void LogState::writeOut(const RecordQueue::Slot& slot) {
  try {
    if (slot.marker) {
      mSink->log(spdlog::details::log_msg(slot.time, LineSink::marker(slot.ticket), "", spdlog::level::info,
                                          spdlog::string_view_t()));
    } else if (slot.line.size() != 0) {
      mSink->log(spdlog::details::log_msg(slot.time, spdlog::source_loc{}, "", toSpdlog(slot.level),
                                          spdlog::string_view_t(slot.line.data(), slot.line.size())));
    }
  } catch (...) {
    mFailures.fetch_add(1, std::memory_order_relaxed);
  }
}

void LogState::deliver(const LogRecord& record) {
  SharedMutexLock lock(mMutex);
  for (const LogCapture* capture : mCaptures) {
    try {
      capture->mReceiver(record);
    } catch (...) {
      // A failing test receiver must not break the writer.
    }
  }
}

void LogState::updateThreshold() {
  mCapturing.store(!mCaptures.empty(), std::memory_order_release);
  gThreshold.store(mCaptures.empty() ? mLevel.load() : static_cast<int>(LogLevel::Debug));
}

void LogState::setLevel(LogLevel level) {
  Guard guard;
  if (LogState* state = guard.state()) {
    MutexLock lock(state->mMutex);
    state->mLevel.store(static_cast<int>(level));
    state->updateThreshold();
  }
}

LogLevel LogState::level() {
  Guard guard;
  LogState* state = guard.state();
  return state ? static_cast<LogLevel>(state->mLevel.load()) : LogLevel::Off;
}

bool LogState::setFile(const std::string& path) {
  Guard guard;
  LogState* state = guard.state();
  if (state == nullptr || !state->mSink) {
    return false;
  }
  std::unique_ptr<spdlog::sinks::sink> target;
  try {
    target = makeTarget(path);
  } catch (const std::exception&) {
    return false;
  }
  // Lines queued so far belong to the old sink.
  state->flushQueue();
  state->mSink->setTarget(std::move(target));
  return true;
}

void LogState::abandonAtProcessEnd() { gAbandoned.store(true); }

bool LogState::flush() {
  Guard guard;
  LogState* state = guard.state();
  return state != nullptr && state->flushQueue();
}

bool LogState::flushQueue() {
  if (!mQueue) {
    return false;
  }
  MutexLock lock(mFlushMutex);
  const uint32_t ticket = ++mLastTicket;
  const auto deadline = std::chrono::steady_clock::now() + kFlushTimeout;
  do {
    // Posted again while a full queue has no room for it.
    mQueue->postMarker(ticket);
    if (mSink->waitForMarker(ticket, kMarkerRetry)) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

uint64_t LogState::dropped() const { return (mQueue ? mQueue->dropped() : 0) + mFailures.load(); }

uint64_t LogState::droppedRecords() {
  Guard guard;
  LogState* state = guard.state();
  return state ? state->dropped() : gDroppedAtExit.load();
}

bool LogState::addCapture(const LogCapture* capture) {
  Guard guard;
  LogState* state = guard.state();
  if (state == nullptr) {
    return false;
  }
  MutexLock lock(state->mMutex);
  state->mCaptures.push_back(capture);
  state->updateThreshold();
  return true;
}

void LogState::removeCapture(const LogCapture* capture) {
  Guard guard;
  if (LogState* state = guard.state()) {
    MutexLock lock(state->mMutex);
    auto& captures = state->mCaptures;
    captures.erase(std::remove(captures.begin(), captures.end(), capture), captures.end());
    state->updateThreshold();
  }
}

namespace {

// Built before, and destroyed after, every other static object of the module,
// whose constructors and destructors may write records.
LogState gInstance __attribute__((init_priority(101)));

}  // namespace

}  // namespace log_writer
