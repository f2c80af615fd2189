// The soak: host threads create, play, switch, stop and destroy receivers at
// random over many programs, some of them from inside their callbacks,
// while the agents serving the programs are killed and restarted at random.
// Every flow is checked (profile first, key frame first, checksums, order);
// a frame missing from a flow must have been dropped by a queue's overflow
// policy, which the plug-in records for that request id. A watchdog ends
// the run when no host operation completes for a while.
//
//   ortolan-soak --agent PATH [--duration S] [--threads N] [--programs N]
//                [--agents N] [--seed N] [--rate max] [--min-operations N]
//
// With --min-operations, a run that has done fewer host operations when its
// duration is up goes on until it has, for at most twice as long again, and
// fails if it still has not: a short run on a small machine still does the
// work a long one is trusted for.
//
// Prints the figures at the end; exits 0 when every flow held and nothing
// was lost, 1 otherwise, and aborts on a deadlock.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/CMasterNotifier.h"
#include "channel/IReceiver4Impl.h"
#include "host/ReceiverCheck.h"
#include "iptv/IReceiverCallback.h"
#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"
#include "plugin/LiveChannelManager.h"
#include "receiver/LiveReceiver.h"
#include "support/Scratch.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelvane::Ortolan::LiveChannelManager;

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Options {
  std::string agent;
  double duration = 180;
  int threads = 8;
  int programs = 20;
  int agents = 4;
  uint32_t seed = 1;
  int receiversPerThread = 4;
  bool maxRate = false;  // agents send as fast as the sockets take it
  uint64_t minOperations = 0;
};

// Request ids whose queue dropped entries by its overflow policy, as the
// plug-in records it.
class PolicyDrops {
 public:
  PolicyDrops()
      : mCapture([this](const LogRecord& record) {
          if (record.level != LogLevel::Error) return;
          if (record.text.find(reinterpret_cast<const char*>(u8"异步回调队列")) == std::string::npos) return;
          const size_t at = record.text.rfind("request id ");
          if (at == std::string::npos) return;
          const uint32_t id = static_cast<uint32_t>(std::strtoul(record.text.c_str() + at + 11, nullptr, 10));
          std::lock_guard<std::mutex> hold(mLock);
          ++mDrops[id];
        }) {}
  bool dropped(uint32_t requestId) const {
    std::lock_guard<std::mutex> hold(mLock);
    return mDrops.count(requestId) != 0;
  }
  size_t events() const {
    std::lock_guard<std::mutex> hold(mLock);
    size_t n = 0;
    for (const auto& entry : mDrops) n += entry.second;
    return n;
  }

 private:
  mutable std::mutex mLock;
  std::map<uint32_t, uint64_t> mDrops;  // guarded by mLock
  LogCapture mCapture;
};

std::atomic<uint64_t> gOperations{0};
std::atomic<uint64_t> gReentrant{0};
std::atomic<uint32_t> gNextRequestId{1};

struct Slot;

// One play's flow: the callback installed for it and its checks.
class Flow : public iptv::IReceiverCallback {
 public:
  Flow(Slot& slot, uint32_t requestId, int program, bool reentrant, uint32_t seed)
      : mSlot(slot), mRequestId(requestId), mProgram(program), mReentrant(reentrant), mRandom(seed),
        mCheck(requestId, false, false) {
    mCheck.requireKeyAfterVideoGap();
  }
  int32_t notifyProgram(iptv::IProgram* profile, uint32_t requestId) override {
    mCheck.onProgram(profile, requestId, monotonicNs());
    return 0;
  }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t requestId) override;

  uint32_t requestId() const { return mRequestId; }
  int program() const { return mProgram; }
  const tools::ReceiverCheck& check() const { return mCheck; }

 private:
  Slot& mSlot;
  const uint32_t mRequestId;
  const int mProgram;
  const bool mReentrant;
  std::minstd_rand mRandom;  // the delivery thread's only
  tools::ReceiverCheck mCheck;
};

// A receiver a host thread owns. mLock is held for every operation on it;
// a callback only try-locks it, so it never waits for a host thread that
// waits for the callback.
struct Slot {
  std::mutex lock;
  LiveChannelManager* manager = nullptr;
  iptv::IReceiver4* receiver = nullptr;          // guarded by lock
  std::vector<std::unique_ptr<Flow>> flows;      // guarded by lock; kept until the end
  const Options* options = nullptr;
  bool reentrant = false;  // constant: its callbacks call in

  // Under lock: a fresh flow of a random program, installed and played.
  void playLocked(std::minstd_rand& random) {
    const int program = static_cast<int>(random() % static_cast<uint32_t>(options->programs));
    const uint32_t id = gNextRequestId.fetch_add(1);
    flows.push_back(std::make_unique<Flow>(*this, id, program, reentrant, static_cast<uint32_t>(random())));
    // The slot's callback also serves a queue still playing: the old flow
    // ends before the new callback goes in.
    receiver->stop();
    receiver->setcallback(0, flows.back().get());
    const std::string url = "soak-" + std::to_string(program + 1);
    receiver->play(url.c_str(), 0, id, 0, 0);
  }
};

int32_t Flow::notifyFrame(iptv::IFrame* frame, uint32_t requestId) {
  mCheck.onFrame(frame, requestId, monotonicNs());
  if (!mReentrant || mRandom() % 400 != 0) return 0;
  std::unique_lock<std::mutex> hold(mSlot.lock, std::try_to_lock);
  if (!hold.owns_lock() || mSlot.receiver == nullptr) return 0;
  switch (mRandom() % 3) {
    case 0:
      mSlot.receiver->stop();
      break;
    case 1: {
      // Switches program: the new flow's calls begin once this one returns.
      std::minstd_rand random(mRandom());
      mSlot.playLocked(random);
      break;
    }
    default:
      mSlot.manager->DestroyReceiver(mSlot.receiver);
      mSlot.receiver = nullptr;
      break;
  }
  ++gReentrant;
  return 0;
}

// The agents: each serves a share of the programs and is killed and
// restarted at random by restartLoop.
class Agents {
 public:
  Agents(const Options& options, const std::string& dir) : mOptions(options), mDir(dir) {
    for (int a = 0; a < options.agents; ++a) mPids.push_back(spawn(a));
  }
  ~Agents() {
    for (pid_t& pid : mPids) reap(pid);
  }

  void restartLoop(const std::atomic<bool>& stop, uint32_t seed) {
    std::minstd_rand random(seed);
    while (!stop) {
      const auto pause = std::chrono::milliseconds(500 + random() % 2500);
      for (auto until = Clock::now() + pause; !stop && Clock::now() < until;) std::this_thread::sleep_for(20ms);
      if (stop) break;
      const size_t a = random() % mPids.size();
      reap(mPids[a]);
      // At once, or after up to 2 s.
      if (random() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
      mPids[a] = spawn(static_cast<int>(a));
      ++mRestarts;
    }
  }
  uint64_t restarts() const { return mRestarts; }

 private:
  pid_t spawn(int agent) {
    std::vector<std::string> args = {mOptions.agent, "--fps", "50", "--audio-fps", "50", "--gop", "10",
                                     "--bitrate", "400000"};
    if (mOptions.maxRate) args.insert(args.end(), {"--rate", "max"});
    for (int p = agent; p < mOptions.programs; p += mOptions.agents) {
      args.push_back("--program");
      args.push_back("soak-" + std::to_string(p + 1));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static void reap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  const Options& mOptions;
  const std::string mDir;
  std::vector<pid_t> mPids;  // restartLoop's, and the constructor's and destructor's
  std::atomic<uint64_t> mRestarts{0};
};

struct Counts {
  uint64_t create = 0, play = 0, stop = 0, release = 0, destroy = 0;
};

void hostLoop(LiveChannelManager& manager, std::vector<Slot>& slots, const std::atomic<bool>& stop, uint32_t seed,
              Counts& counts) {
  std::minstd_rand random(seed);
  while (!stop) {
    Slot& slot = slots[random() % slots.size()];
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      const uint32_t op = random() % 10;
      if (slot.receiver == nullptr) {
        slot.receiver = manager.CreateIReceiver4Instance();
        ++counts.create;
      } else if (op < 5) {
        slot.playLocked(random);  // a switch when it plays already
        ++counts.play;
      } else if (op < 7) {
        slot.receiver->stop();
        ++counts.stop;
      } else if (op < 8) {
        slot.receiver->release();
        ++counts.release;
      } else {
        manager.DestroyReceiver(slot.receiver);
        slot.receiver = nullptr;
        ++counts.destroy;
      }
    }
    ++gOperations;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
  }
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--rate") {
      o->maxRate = std::string(value) == "max";
    } else if (arg == "--agent") {
      o->agent = value;
    } else if (arg == "--duration") {
      o->duration = std::atof(value);
    } else if (arg == "--threads") {
      o->threads = std::atoi(value);
    } else if (arg == "--programs") {
      o->programs = std::atoi(value);
    } else if (arg == "--agents") {
      o->agents = std::atoi(value);
    } else if (arg == "--seed") {
      o->seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (arg == "--min-operations") {
      o->minOperations = std::strtoull(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o->agent.empty() && o->duration > 0 && o->threads > 0 && o->programs > 0 &&
         o->agents > 0 && o->agents <= o->programs;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: ortolan-soak --agent PATH [--duration S] [--threads N] [--programs N] [--agents N] "
                 "[--seed N] [--rate max] [--min-operations N]\n");
    return 2;
  }
  // The plug-in's own lines (no master here) go nowhere; the figures to
  // the real standard output.
  const int outFd = ::dup(STDOUT_FILENO);
  std::FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
  testhost::TempDir dir("ortolan-soak");
  ::setenv("ORTOLAN_PIPE_DIR", dir.path().c_str(), 1);
  // No master either: the notify threads use objects of this process, so
  // that the tests of the machine's master objects and the soak never meet.
  const std::string own = "Global\\ortolan-soak-" + std::to_string(::getpid());
  Pelvane::Ortolan::CMasterNotifier::UseMasterObjects(own + "-mutex", own + "-block");
  Log::setLevel(LogLevel::Off);
  PolicyDrops policy;
  const auto started = Clock::now();

  int failures = 0;
  uint64_t flows = 0, frames = 0, policyDrops = 0, lost = 0, restarts = 0;
  Counts total;
  {
    LiveChannelManager manager;
    Agents agents(options, dir.path());
    std::vector<std::vector<Slot>> slots(static_cast<size_t>(options.threads));
    for (int t = 0; t < options.threads; ++t) {
      slots[static_cast<size_t>(t)] = std::vector<Slot>(static_cast<size_t>(options.receiversPerThread));
      for (Slot& s : slots[static_cast<size_t>(t)]) {
        s.manager = &manager;
        s.options = &options;
        s.reentrant = t % 3 == 0;  // a third of the threads call in from their callbacks
      }
    }
    std::atomic<bool> stop{false};
    std::vector<Counts> counts(static_cast<size_t>(options.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) {
      threads.emplace_back([&, t] {
        hostLoop(manager, slots[static_cast<size_t>(t)], stop, options.seed * 1000 + static_cast<uint32_t>(t),
                 counts[static_cast<size_t>(t)]);
      });
    }
    std::thread restarter([&] { agents.restartLoop(stop, options.seed); });

    // The watchdog: host operations must keep completing.
    const auto length = std::chrono::milliseconds(static_cast<int64_t>(options.duration * 1000));
    const auto end = started + length;
    const auto latest = end + 2 * length;
    uint64_t seen = gOperations;
    auto lastProgress = Clock::now();
    const auto more = [&] {
      const auto now = Clock::now();
      return now < end || (now < latest && gOperations + gReentrant < options.minOperations);
    };
    while (more()) {
      std::this_thread::sleep_for(200ms);
      if (gOperations != seen) {
        seen = gOperations;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > 60s) {
        std::fprintf(stderr, "ortolan-soak: no host operation completed for 60 s: deadlock\n");
        std::abort();
      }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    restarter.join();
    restarts = agents.restarts();

    // Every receiver destroyed from here, so every delivery has ended.
    for (auto& group : slots) {
      for (Slot& s : group) {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.receiver != nullptr) manager.DestroyReceiver(s.receiver);
        s.receiver = nullptr;
      }
    }
    if (!Pelvane::Ortolan::IReceiver4Impl::WaitForThreads(30000)) {
      std::fprintf(stderr, "ortolan-soak: delivery threads still run after every receiver went\n");
      ++failures;
    }
    for (const Counts& c : counts) {
      total.create += c.create;
      total.play += c.play;
      total.stop += c.stop;
      total.release += c.release;
      total.destroy += c.destroy;
    }
    for (auto& group : slots) {
      for (Slot& s : group) {
        for (const std::unique_ptr<Flow>& f : s.flows) {
          const tools::ReceiverCheck& c = f->check();
          ++flows;
          frames += c.frames();
          const std::string why = c.reorders() + c.checksumErrors() + c.flowErrors() > 0 ? c.failure() : "";
          if (!why.empty()) {
            if (++failures <= 20) {
              std::fprintf(stderr, "ortolan-soak: flow %u (soak-%d): %s\n", f->requestId(), f->program() + 1,
                           why.c_str());
            }
          }
          if (c.drops() == 0) continue;
          if (policy.dropped(f->requestId())) {
            policyDrops += c.drops();
          } else {
            lost += c.drops();
            if (++failures <= 20) {
              std::fprintf(stderr, "ortolan-soak: flow %u (soak-%d) lost %llu frames with no drop by policy\n",
                           f->requestId(), f->program() + 1, static_cast<unsigned long long>(c.drops()));
            }
          }
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const uint64_t operations = gOperations.load() + gReentrant.load();
  if (operations < options.minOperations) {
    std::fprintf(stderr, "ortolan-soak: %llu host operations, fewer than the %llu asked for\n",
                 static_cast<unsigned long long>(operations), static_cast<unsigned long long>(options.minOperations));
    ++failures;
  }
  std::fprintf(out, "soak: %.0f s, %d host threads, %d programs, %d agents restarted %llu times\n", seconds,
              options.threads, options.programs, options.agents, static_cast<unsigned long long>(restarts));
  std::fprintf(out, "soak: operations %llu (create %llu, play/switch %llu, stop %llu, release %llu, destroy %llu), "
              "from inside callbacks %llu\n",
              static_cast<unsigned long long>(operations),
              static_cast<unsigned long long>(total.create), static_cast<unsigned long long>(total.play),
              static_cast<unsigned long long>(total.stop), static_cast<unsigned long long>(total.release),
              static_cast<unsigned long long>(total.destroy), static_cast<unsigned long long>(gReentrant.load()));
  std::fprintf(out, "soak: flows %llu, frames delivered %llu, dropped by policy %llu (%zu overflows), lost %llu\n",
              static_cast<unsigned long long>(flows), static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(policyDrops), policy.events(), static_cast<unsigned long long>(lost));
  std::fprintf(out, "soak: %s\n", failures == 0 ? "every flow held" : "FAILED");
  std::fclose(out);
  return failures == 0 ? 0 : 1;
}
