// ortolan-bench-drive: one measurement of the end-to-end run, as one JSON
// object on standard output. bench/run starts the agents, runs this once per
// figure and run, and takes the medians.
//
//   plain     a plain reader of an agent's socket: reads and copies each
//             message once
//   deliver   receivers in this process through the plug-in; CPU of the
//             whole process per delivered frame, bytes per second, latency
//   handoff   the bare hand-off: one item per frame to each of N threads
//             through a mutex and a condition variable, at the same pace;
//             with --batch-ms M each thread takes what is queued once every
//             M ms instead, the floor of a batched thread per receiver
//   zap       play -> first frame, receivers joining one after another or
//             all at once, beside an anchor receiver that keeps the
//             program streaming
//   idle      RSS per receiver (and per program) against the RSS before

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/PluginHandle.h"
#include "iptv/IReceiverCallback.h"

namespace {

// The real standard output; the plug-in's own lines go to standard error.
std::FILE* gOut = stdout;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User plus system time of every thread of the process.
int64_t cpuNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

int64_t rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Args {
  std::map<std::string, std::string> values;
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  double number(const std::string& name, double fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : std::atof(it->second.c_str());
  }
};

// Percentiles by nearest rank, in milliseconds, of nanosecond samples.
std::string percentilesMs(std::vector<int64_t>& samples) {
  if (samples.empty()) return "{\"count\": 0}";
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), samples.size());
    return static_cast<double>(samples[rank - 1]) / 1e6;
  };
  char text[200];
  std::snprintf(text, sizeof text, "{\"count\": %zu, \"p50_ms\": %.4f, \"p99_ms\": %.4f, \"max_ms\": %.4f}",
                samples.size(), at(0.50), at(0.99), static_cast<double>(samples.back()) / 1e6);
  return text;
}

// ---- plain reader ---------------------------------------------------------

int plain(const Args& args) {
  const std::string path = args.get("socket");
  const double seconds = args.number("seconds", 3);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "ortolan-bench-drive: cannot connect to %s\n", path.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  // Reads in large pieces, as a reader without a framing layer would; each
  // message is then copied out once.
  std::vector<uint8_t> buffer(32 << 20), copy(16 << 20);
  size_t have = 0, at = 0;
  bool open = true;
  uint64_t bytes = 0, frames = 0;
  int64_t start = 0, end = 0;
  const int64_t cpuStart = cpuNs();
  const int64_t deadline = nowNs() + static_cast<int64_t>((seconds + 1) * 1e9);
  // The first second is warm-up, as for the receivers.
  const int64_t measureFrom = nowNs() + 1000000000;
  while (open && nowNs() < deadline) {
    if (at > 0) {
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
      at = 0;
    }
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    while (have - at >= 4) {
      uint32_t size = 0;
      std::memcpy(&size, buffer.data() + at, 4);
      if (size < 8 || size > copy.size()) {
        open = false;
        break;
      }
      if (have - at < size) break;
      std::memcpy(copy.data(), buffer.data() + at, size);
      at += size;
      uint32_t type = 0, data = 0;
      std::memcpy(&type, copy.data() + 4, 4);
      if (type != 5 || size < 36) continue;
      std::memcpy(&data, copy.data() + 8, 4);
      const int64_t now = nowNs();
      if (now < measureFrom) continue;
      if (start == 0) start = now;
      bytes += data;
      ++frames;
      end = now;
    }
  }
  const int64_t cpu = cpuNs() - cpuStart;
  ::close(fd);
  const double elapsed = static_cast<double>(end - start) / 1e9;
  std::fprintf(gOut, "{\"mode\": \"plain\", \"frames\": %llu, \"bytes\": %llu, \"seconds\": %.4f, \"mb_per_s\": %.3f, "
              "\"cpu_s\": %.4f}\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes), elapsed,
              elapsed > 0 ? static_cast<double>(bytes) / 1e6 / elapsed : 0.0, static_cast<double>(cpu) / 1e9);
  return frames > 0 ? 0 : 1;
}

// ---- receivers through the plug-in -----------------------------------------

// Counts on its receiver's delivery thread only; the main thread reads the
// atomics.
class Callback : public iptv::IReceiverCallback {
 public:
  Callback(bool latency, size_t reserve) : mLatency(latency) {
    if (latency) mSamples.reserve(reserve);
  }
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t) override {
    const int64_t now = nowNs();
    if (mFirstFrameNs.load(std::memory_order_relaxed) == 0) mFirstFrameNs.store(now, std::memory_order_release);
    mFrames.fetch_add(1, std::memory_order_relaxed);
    mBytes.fetch_add(frame->GetSize(), std::memory_order_relaxed);
    if (mLatency && mRecord.load(std::memory_order_relaxed)) {
      const int64_t aux = frame->GetAux64();
      // Frames from the channel's cache were sent before the play.
      if (aux > 0 && aux >= mPlayNs) mSamples.push_back(now - aux);
    }
    return 0;
  }
  std::atomic<int64_t> mFirstFrameNs{0};
  std::atomic<uint64_t> mFrames{0};
  std::atomic<uint64_t> mBytes{0};
  std::atomic<bool> mRecord{false};
  int64_t mPlayNs = 0;  // set before play
  const bool mLatency;
  std::vector<int64_t> mSamples;  // the delivery thread's until the receiver is destroyed
};

struct Plugin {
  tools::PluginHandle handle;
  bool load(const std::string& path) {
    std::string error;
    if (!handle.load(path, &error)) {
      std::fprintf(stderr, "ortolan-bench-drive: %s\n", error.c_str());
      return false;
    }
    return handle.start(1, "127.0.0.1", "http://127.0.0.1/") == 0;
  }
};

struct Receivers {
  Plugin& plugin;
  std::vector<std::string> programs;
  std::vector<std::unique_ptr<Callback>> callbacks;
  std::vector<iptv::IReceiver4*> receivers;

  bool add(size_t program, bool latency, size_t reserve) {
    auto callback = std::make_unique<Callback>(latency, reserve);
    iptv::IReceiver4* receiver = plugin.handle.create();
    if (receiver == nullptr || receiver->setcallback(0, callback.get()) != 0) return false;
    callback->mPlayNs = nowNs();
    if (receiver->play(programs[program % programs.size()].c_str(), 0, static_cast<uint32_t>(receivers.size()), 0,
                       0) != 0) {
      return false;
    }
    callbacks.push_back(std::move(callback));
    receivers.push_back(receiver);
    return true;
  }
  uint64_t frames() const {
    uint64_t total = 0;
    for (const auto& c : callbacks) total += c->mFrames.load(std::memory_order_relaxed);
    return total;
  }
  uint64_t bytes() const {
    uint64_t total = 0;
    for (const auto& c : callbacks) total += c->mBytes.load(std::memory_order_relaxed);
    return total;
  }
  // Bounded: false when not every receiver had its first frame in time.
  bool waitAllStreaming(size_t from, double seconds) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(seconds * 1e9);
    while (nowNs() < deadline) {
      bool all = true;
      for (size_t i = from; i < callbacks.size() && all; ++i) all = callbacks[i]->mFirstFrameNs.load() != 0;
      if (all) return true;
      sleepMs(1);
    }
    return false;
  }
  void destroyAll() {
    for (iptv::IReceiver4* r : receivers) plugin.handle.destroy(r);
    receivers.clear();
  }
};

std::vector<std::string> programList(const Args& args) {
  std::vector<std::string> programs;
  const std::string pid = args.get("pid", "bnch");
  const int first = static_cast<int>(args.number("first-cid", 1));
  const int count = static_cast<int>(args.number("programs", 1));
  for (int i = 0; i < count; ++i) programs.push_back(pid + "-" + std::to_string(first + i));
  return programs;
}

int deliver(const Args& args) {
  Plugin plugin;
  if (!plugin.load(args.get("plugin"))) return 1;
  const int count = static_cast<int>(args.number("receivers", 1));
  const double seconds = args.number("seconds", 5);
  const bool latency = args.number("latency", 0) != 0;
  Receivers receivers{plugin, programList(args), {}, {}};
  for (int i = 0; i < count; ++i) {
    if (!receivers.add(static_cast<size_t>(i), latency, static_cast<size_t>(seconds * 100) + 1000)) {
      std::fprintf(stderr, "ortolan-bench-drive: receiver %d did not play\n", i);
      return 1;
    }
  }
  const bool streaming = receivers.waitAllStreaming(0, 10);
  sleepMs(1000);  // past the cache's burst
  for (auto& c : receivers.callbacks) c->mRecord = true;
  const uint64_t frames0 = receivers.frames(), bytes0 = receivers.bytes();
  const int64_t cpu0 = cpuNs(), t0 = nowNs();
  sleepMs(static_cast<int64_t>(seconds * 1000));
  const uint64_t frames1 = receivers.frames(), bytes1 = receivers.bytes();
  const int64_t cpu1 = cpuNs(), t1 = nowNs();
  for (auto& c : receivers.callbacks) c->mRecord = false;
  const int64_t rss = rssKiB();
  receivers.destroyAll();
  std::vector<int64_t> samples;
  for (auto& c : receivers.callbacks) samples.insert(samples.end(), c->mSamples.begin(), c->mSamples.end());
  const uint64_t frames = frames1 - frames0;
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  const double cpu = static_cast<double>(cpu1 - cpu0);
  const char* batch = std::getenv("ORTOLAN_DELIVERY_BATCH_MS");
  std::fprintf(gOut, "{\"mode\": \"deliver\", \"receivers\": %d, \"programs\": %zu, \"streaming\": %s, \"frames\": %llu, "
              "\"seconds\": %.4f, \"mb_per_s\": %.3f, \"cpu_s\": %.4f, \"cpu_us_per_frame\": %.4f, "
              "\"core_pct_per_receiver\": %.5f, \"rss_kib\": %lld, \"batch_ms\": \"%s\", \"latency\": %s}\n",
              count, receivers.programs.size(), streaming ? "true" : "false",
              static_cast<unsigned long long>(frames), elapsed, static_cast<double>(bytes1 - bytes0) / 1e6 / elapsed,
              cpu / 1e9, frames > 0 ? cpu / 1e3 / static_cast<double>(frames) : 0.0,
              100.0 * cpu / 1e9 / elapsed / count, static_cast<long long>(rss), batch != nullptr ? batch : "",
              percentilesMs(samples).c_str());
  return streaming && frames > 0 ? 0 : 1;
}

// ---- the bare hand-off ----------------------------------------------------

struct HandoffThread {
  std::mutex lock;
  std::condition_variable ready;  // used with lock
  std::deque<int64_t> items;      // send times; guarded by lock
  bool stop = false;              // guarded by lock
  uint64_t delivered = 0;         // the thread's own until joined
  bool record = false;            // guarded by lock
  std::vector<int64_t> samples;   // the thread's own until joined
  std::vector<int64_t> taken;     // the thread's own until joined
  int64_t batchNs = 0;            // constant once the thread runs
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
      ready.wait(hold, [&] { return stop || !items.empty(); });
      if (stop) return;
      const bool keep = record;
      if (batchNs == 0) {
        const int64_t sent = items.front();
        items.pop_front();
        hold.unlock();
        ++delivered;
        if (keep) samples.push_back(nowNs() - sent);
        hold.lock();
        continue;
      }
      // Batched: all that is queued at once, then a sleep to the next round
      // from this one's start, as the plug-in's batched delivery paces
      // itself; pushes meanwhile find no waiter and wake nothing.
      const int64_t round = nowNs();
      taken.assign(items.begin(), items.end());
      items.clear();
      hold.unlock();
      for (int64_t sent : taken) {
        ++delivered;
        if (keep) samples.push_back(nowNs() - sent);
      }
      std::this_thread::sleep_for(std::chrono::nanoseconds(round + batchNs - nowNs()));
      hold.lock();
    }
  }
};

// Producers (one per program) push one item per frame to each of their
// threads at 25 + 43 frames per second, as the agent paces video and audio.
int handoff(const Args& args) {
  const int count = static_cast<int>(args.number("receivers", 1));
  const int programs = static_cast<int>(args.number("programs", 1));
  const double seconds = args.number("seconds", 5);
  const double fps = args.number("fps", 68);
  const double batchMs = args.number("batch-ms", 0);
  std::vector<std::unique_ptr<HandoffThread>> threads;
  for (int i = 0; i < count; ++i) {
    threads.push_back(std::make_unique<HandoffThread>());
    threads.back()->samples.reserve(static_cast<size_t>(seconds * fps) + 1000);
    threads.back()->taken.reserve(static_cast<size_t>(batchMs * fps / 1000) + 16);
    threads.back()->batchNs = static_cast<int64_t>(batchMs * 1e6);
    HandoffThread* t = threads.back().get();
    t->thread = std::thread([t] { t->run(); });
  }
  std::atomic<bool> running{true};
  std::atomic<uint64_t> pushed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < programs; ++p) {
    producers.emplace_back([&, p] {
      const int64_t period = static_cast<int64_t>(1e9 / fps);
      int64_t due = nowNs();
      while (running.load()) {
        due += period;
        std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
        const int64_t sent = nowNs();
        for (int i = p; i < count; i += programs) {
          HandoffThread& t = *threads[static_cast<size_t>(i)];
          {
            std::lock_guard<std::mutex> hold(t.lock);
            t.items.push_back(sent);
          }
          t.ready.notify_one();
        }
        pushed.fetch_add(1);
      }
    });
  }
  sleepMs(1000);
  for (auto& t : threads) {
    std::lock_guard<std::mutex> hold(t->lock);
    t->record = true;
  }
  const uint64_t pushed0 = pushed.load();
  const int64_t cpu0 = cpuNs(), t0 = nowNs();
  sleepMs(static_cast<int64_t>(seconds * 1000));
  const int64_t cpu1 = cpuNs(), t1 = nowNs();
  const uint64_t pushed1 = pushed.load();
  for (auto& t : threads) {
    std::lock_guard<std::mutex> hold(t->lock);
    t->record = false;
  }
  running = false;
  for (auto& p : producers) p.join();
  std::vector<int64_t> samples;
  for (auto& t : threads) {
    {
      std::lock_guard<std::mutex> hold(t->lock);
      t->stop = true;
    }
    t->ready.notify_one();
    t->thread.join();
    samples.insert(samples.end(), t->samples.begin(), t->samples.end());
  }
  // Items handed to each thread in the window: frames times the threads per
  // producer, summed over producers.
  const double delivered = static_cast<double>(pushed1 - pushed0) * count / programs;
  const double cpu = static_cast<double>(cpu1 - cpu0);
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  std::fprintf(gOut, "{\"mode\": \"handoff\", \"receivers\": %d, \"programs\": %d, \"frames\": %.0f, \"seconds\": %.4f, "
              "\"cpu_s\": %.4f, \"cpu_us_per_frame\": %.4f, \"core_pct_per_receiver\": %.5f, \"latency\": %s}\n",
              count, programs, delivered, elapsed, cpu / 1e9, delivered > 0 ? cpu / 1e3 / delivered : 0.0,
              100.0 * cpu / 1e9 / elapsed / count, percentilesMs(samples).c_str());
  return 0;
}

// ---- zap ------------------------------------------------------------------

int zap(const Args& args) {
  Plugin plugin;
  if (!plugin.load(args.get("plugin"))) return 1;
  const int count = static_cast<int>(args.number("receivers", 100));
  const bool burst = args.get("join") == "burst";
  Receivers receivers{plugin, programList(args), {}, {}};
  // The anchor keeps the channel open and its cache filled.
  if (!receivers.add(0, false, 0) || !receivers.waitAllStreaming(0, 10)) {
    std::fprintf(stderr, "ortolan-bench-drive: the program does not stream\n");
    return 1;
  }
  sleepMs(1500);
  bool all = true;
  for (int i = 0; i < count && all; ++i) {
    all = receivers.add(0, false, 0);
    if (!burst) all = all && receivers.waitAllStreaming(receivers.callbacks.size() - 1, 5);
  }
  if (all) all = receivers.waitAllStreaming(1, 10);
  std::vector<int64_t> samples;
  for (size_t i = 1; i < receivers.callbacks.size(); ++i) {
    const int64_t first = receivers.callbacks[i]->mFirstFrameNs.load();
    if (first != 0) samples.push_back(first - receivers.callbacks[i]->mPlayNs);
  }
  receivers.destroyAll();
  std::fprintf(gOut, "{\"mode\": \"zap\", \"receivers\": %d, \"join\": \"%s\", \"all_started\": %s, \"zap\": %s}\n", count,
              burst ? "burst" : "sequential", all ? "true" : "false", percentilesMs(samples).c_str());
  return all ? 0 : 1;
}

// ---- memory ---------------------------------------------------------------

int idle(const Args& args) {
  Plugin plugin;
  if (!plugin.load(args.get("plugin"))) return 1;
  const int count = static_cast<int>(args.number("receivers", 1000));
  const bool streaming = args.number("streaming", 0) != 0;
  Receivers receivers{plugin, programList(args), {}, {}};
  sleepMs(200);
  const int64_t before = rssKiB();
  for (int i = 0; i < count; ++i) {
    if (!receivers.add(static_cast<size_t>(i), false, 0)) return 1;
  }
  if (streaming) receivers.waitAllStreaming(0, 10);
  sleepMs(static_cast<int64_t>(args.number("settle", 1.5) * 1000));
  const int64_t after = rssKiB();
  receivers.destroyAll();
  std::fprintf(gOut, "{\"mode\": \"idle\", \"receivers\": %d, \"programs\": %zu, \"rss_before_kib\": %lld, "
              "\"rss_after_kib\": %lld, \"kib_per_receiver\": %.3f}\n",
              count, receivers.programs.size(), static_cast<long long>(before), static_cast<long long>(after),
              static_cast<double>(after - before) / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ortolan-bench-drive plain|deliver|handoff|zap|idle [--name value ...]\n");
    return 2;
  }
  Args args;
  for (int i = 2; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "ortolan-bench-drive: bad argument %s\n", argv[i]);
      return 2;
    }
    args.values[argv[i] + 2] = argv[i + 1];
  }
  const std::string mode = argv[1];
  const int outFd = ::dup(STDOUT_FILENO);
  gOut = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (gOut == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  if (mode == "plain") return plain(args);
  if (mode == "deliver") return deliver(args);
  if (mode == "handoff") return handoff(args);
  if (mode == "zap") return zap(args);
  if (mode == "idle") return idle(args);
  std::fprintf(stderr, "ortolan-bench-drive: unknown mode %s\n", mode.c_str());
  return 2;
}
