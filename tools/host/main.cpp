// ortolan-host: a host server in miniature. Loads the plug-in, plays
// programs on many receivers and checks every receiver's flow.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/CommandLine.h"
#include "common/HttpAccess.h"
#include "common/ProgramName.h"
#include "common/StopRequest.h"
#include "host/Histogram.h"
#include "host/HostHttp.h"
#include "host/HostStatus.h"
#include "host/HostSystem.h"
#include "host/NothingReason.h"
#include "host/PluginHandle.h"
#include "host/Recorder.h"
#include "host/SharedLibrary.h"
#include "host/ReceiverCheck.h"
#include "host/SummaryJson.h"
#include "host/SummaryTable.h"
#include "iptv/IReceiverCallback.h"

namespace {

namespace host_system = tools::host_system;

// The option list is not in this text: CLI11 makes it from the options parse() declares, so only
// the words around that list belong here and in footer().
const char kHead[] =
    "usage: ortolan-host --program URL [--program URL ...] [options]\n"
    "Loads the plug-in, plays the programs on receivers spread round-robin over\n"
    "them and checks every receiver's flow: the profile first, frames from a video\n"
    "key frame on, synthetic frames whole and in order within each flow.\n"
    "\n";
std::string footer() {
  return std::string(
             "On a terminal, prints a progress line every second; at the end a table per\n"
             "program, for the late receivers and in total. Exits 0 only when every check\n"
             "held for every receiver; the failures are listed on standard error, with\n"
             "why a receiver got nothing when the host can tell. ") +
         host_system::kStopRequest + " ends the run early, as if the duration were over" +
         host_system::kReloadRequest +
         ".\n"
         "What the plug-in writes to standard output goes to standard error. Bad\n"
         "arguments exit 2.\n";
}

constexpr int kMaxReceivers = 1000;  // the plug-in's limit
// The main loop sleeps this long between checks, so a stop request, the end of the run or the
// start of the late receivers is noticed about 50 ms late at worst.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Only this many failing receivers get a line of their own in report(); the others still count
// towards the result.
constexpr size_t kFailuresListed = 20;

// Set once the plug-in is unloaded; a callback after it is counted.
std::atomic<bool> gUnloaded{false};
// Atomic because the plug-in's threads raise it while the main thread reads it in unloadPlaying().
std::atomic<uint64_t> gCallsAfterUnload{0};

// The agent's --stamp clock: CLOCK_MONOTONIC on Linux, the performance
// counter on Windows, both behind steady_clock.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Filled once by parse() and then only read; Host keeps a reference to it, so it must outlive the
// run. For most fields zero or empty means that the option was not given, and several of those are
// replaced by a default at the end of parse().
struct Options {
  std::string plugin;  // empty: tools::shared_library::defaultPluginPath()
  std::vector<std::string> programs;
  int receivers = 0;  // 0: one per program
  double duration = 10;
  bool stamp = false;
  std::string record;
  std::string json;
  double recordSeconds = 0;  // 0: all
  int late = 0;
  int slowMs = 0;
  int throwEvery = 0;
  bool unloadPlaying = false;
  std::string http;  // ADDR:PORT; empty: no endpoints
  std::string httpToken;
  // The parsed form of http, written by checkHttpOptions(); startHttp() listens on this and uses
  // the text only to see whether endpoints were asked for.
  tools::ListenAddress httpAddress;
};

// Nothing to run, else the exit status: 0 after --help, 2 on a bad argument.
std::optional<int> parse(int argc, char** argv, Options* options) {
  // CLI11 keeps pointers to the fields of *options and writes them during line.parse(), so no
  // value can be looked at before that call. Rules that involve more than one option, or that need
  // the host system's word, therefore come after it.
  tools::CommandLine line("ortolan-host", kHead, footer());
  CLI::App& app = line.app();
  app.add_option("--plugin", options->plugin, std::string("the plug-in (") + host_system::kDefaultPlugin + ")")->type_name("PATH");
  // Without extra arguments each --program takes exactly one value. Otherwise a vector option
  // would swallow the words that follow it as more programs.
  app.add_option("--program", options->programs, "a program to play, PID-CID (repeatable, at least one)")
      ->type_name("URL")
      ->allow_extra_args(false);
  app.add_option("--receivers", options->receivers, "receivers to create at the start (one per program)")
      ->check(tools::numberIn(1, kMaxReceivers, true))
      ->type_name("N");
  app.add_option("--duration", options->duration, "how long to play (10)")
      ->check(tools::numberIn(0.001, 1e6, false, "seconds"))
      ->type_name("SECONDS");
  app.add_flag("--stamp", options->stamp,
               "the agent stamps its send time: measure the latency\nof the frames sent after each receiver's play");
  app.add_option("--record", options->record, host_system::kRecordHelp)->type_name("FILE");
  app.add_option("--record-seconds", options->recordSeconds,
                 "record only the first S seconds from its first key frame")
      ->check(tools::numberIn(0.001, 1e6, false, "seconds"))
      ->type_name("S");
  app.add_option("--json", options->json,
                 "write the summary (every row of the table and the run's\nsettings) to FILE as JSON")
      ->type_name("FILE");
  app.add_option("--late", options->late,
                 "N more receivers at half the duration; they must start at a video\nkey frame from the channel's cache")
      ->check(tools::numberIn(0, kMaxReceivers, true))
      ->type_name("N");
  app.add_option("--slow", options->slowMs,
                 "fault: receiver 0's callback sleeps MS in every frame, so its queue\noverflows; its video must go on at key frames")
      ->check(tools::numberIn(1, 1000000, true))
      ->type_name("MS");
  app.add_option("--throw-every", options->throwEvery,
                 "fault: receiver 0's callback throws at every N-th frame\n(its own row \"receiver0\" in the table with either fault)")
      ->check(tools::numberIn(1, 1000000, true))
      ->type_name("N");
  app.add_flag("--unload-playing", options->unloadPlaying,
               "at the end, unload the plug-in with every receiver still\nplaying; no callback may come after it");
  app.add_option("--http", options->http,
                 "serve /metrics, /status, /healthz, a status page at / and\nlive MPEG-TS at /live/PID-CID.ts; port 0 takes a free\none; prints \"http ADDR:PORT\"")
      ->type_name("ADDR:PORT");
  // Bound to an option like the fields of *options, so it has to stay alive until line.parse() is
  // done. It is needed only to arrive at httpToken.
  std::string httpTokenFile;
  tools::addHttpTokenOptions(app, &options->httpToken, &httpTokenFile);
  if (const std::optional<int> status = line.parse(argc, argv)) return status;
  {
    std::string why;
    if (!tools::checkHttpOptions(options->http, httpTokenFile, host_system::httpRefusal(), &options->httpToken,
                                 &options->httpAddress, &why)) {
      return line.refuse(why);
    }
  }
  // The host system decides whether this mode is possible and gives its reason when it is not;
  // null means go ahead.
  if (options->unloadPlaying) {
    if (const char* refusal = host_system::unloadPlayingRefusal()) return line.refuse(refusal);
  }
  if (options->programs.empty()) return line.refuse("at least one --program is needed");
  // Resolved here rather than at loading, so that the path in the JSON settings and the one
  // stillLoaded() asks about are the path really used.
  if (options->plugin.empty()) options->plugin = tools::shared_library::defaultPluginPath();
  if (!options->record.empty()) {
    // An empty answer means the name can be recorded to; any other text is the reason for refusing
    // it.
    const std::string why = tools::Recorder::checkName(options->record);
    if (!why.empty()) return line.refuse(why);
  }
  // What play() would refuse with -2002, refused here before anything starts.
  for (const std::string& program : options->programs) {
    std::string why;
    if (!tools::readProgramName(program, &why)) return line.refuse("--program: " + why);
  }
  // Only now is the number of programs known to be at least one, so the default cannot be zero:
  // three programs without --receivers give three receivers.
  if (options->receivers == 0) options->receivers = static_cast<int>(options->programs.size());
  // Each option alone may be as high as the limit, so the sum needs a check of its own: 990
  // receivers with 20 late ones make 1010 and are refused.
  if (options->receivers + options->late > kMaxReceivers) {
    return line.refuse("at most " + std::to_string(kMaxReceivers) + " receivers in all, --receivers and --late");
  }
  return std::nullopt;
}

// What receiver 0's callback does wrong, on purpose.
struct Misbehaviour {
  int slowMs = 0;      // sleeps this long in every frame
  int throwEvery = 0;  // throws at every n-th frame; 0 never
};

// Stands between the plug-in and one receiver's listeners. Every profile and frame goes to the
// check first, then to the recorder if there is one, then to the HTTP tap. The plug-in holds a
// plain pointer to this object, so it must live until the receiver is destroyed or the plug-in is
// unloaded.
class Callback : public iptv::IReceiverCallback {
 public:
  Callback(tools::ReceiverCheck& check, tools::Recorder* recorder, Misbehaviour misbehaviour = {})
      : mCheck(check), mRecorder(recorder), mMisbehaviour(misbehaviour) {}

  int32_t notifyProgram(iptv::IProgram* profile, uint32_t requestId) override {
    if (gUnloaded) ++gCallsAfterUnload;
    mCheck.onProgram(profile, requestId, monotonicNs());
    if (mRecorder != nullptr) mRecorder->onProgram(profile);
    mTap.onProgram(profile);
    return 0;
  }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t requestId) override {
    if (gUnloaded) ++gCallsAfterUnload;
    // Read before any work on the frame, so that the check and the tap share one arrival time that
    // contains none of the host's own delay.
    const int64_t now = monotonicNs();
    // The check tells whether the frame is video, and the recorder and the tap rely on that
    // answer, so it has to run first.
    const bool video = mCheck.onFrame(frame, requestId, now);
    if (mRecorder != nullptr) mRecorder->onFrame(frame, video);
    mTap.onFrame(frame, video, now);
    // The faults come after the listeners have had the frame, so a frame that is slept on or
    // thrown at is still checked, recorded and tapped.
    if (mMisbehaviour.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mMisbehaviour.slowMs));
    // The counter moves only when this fault is on. With throwEvery 3 the 3rd, 6th and 9th frames
    // throw.
    if (mMisbehaviour.throwEvery > 0 && ++mCalls % static_cast<uint64_t>(mMisbehaviour.throwEvery) == 0) {
      throw std::runtime_error("ortolan-host: a callback that throws");
    }
    return 0;
  }

  // Before play().
  void setTap(const tools::HttpTap& tap) { mTap = tap; }

 private:
  tools::ReceiverCheck& mCheck;
  tools::Recorder* mRecorder;  // null but for receiver 0 with --record
  const Misbehaviour mMisbehaviour;
  uint64_t mCalls = 0;  // the delivery thread's only
  tools::HttpTap mTap;  // set before play(), then constant
};

// One receiver, made by the main thread before it plays.
struct Receiver {
  size_t program = 0;
  std::unique_ptr<tools::ReceiverCheck> check;
  std::unique_ptr<Callback> callback;
  // Comes from PluginHandle::create() and goes back through destroy(). It is null when creation
  // failed, after destruction and once the plug-in is unloaded, and the clean-up in run() skips a
  // null one.
  iptv::IReceiver4* receiver = nullptr;
  std::string setupFailure;  // why it never played; empty when it did
};

// The run: creates and plays the receivers, prints progress and the table,
// destroys them. Everything here belongs to the main thread; the delivery
// threads reach only their receiver's check (atomics and its own state) and
// receiver 0's recorder.
class Host {
 public:
  // The options and the plug-in are held by reference and the output stream is only borrowed:
  // main() keeps all three alive longer than the host and closes the stream itself.
  Host(const Options& options, tools::PluginHandle& plugin, std::FILE* out, bool terminal)
      : mOptions(options), mPlugin(plugin), mOut(out), mTerminal(terminal) {}

  // 0 when every check held, else 1.
  int run() {
    // The recorder must exist before the first addReceiver(), which hands its pointer to receiver
    // 0's callback for good.
    if (!mOptions.record.empty()) {
      std::string error;
      mRecorder = tools::Recorder::open(mOptions.record, mOptions.recordSeconds, &error);
      if (!mRecorder) {
        std::fprintf(stderr, "ortolan-host: %s\n", error.c_str());
        return 1;
      }
    }
    // Opened now, so that a path it cannot write ends the run before it starts.
    if (!mOptions.json.empty()) {
      mJson.open(mOptions.json, std::ios::out | std::ios::trunc);
      if (!mJson) {
        std::fprintf(stderr, "ortolan-host: cannot write %s: %s\n", mOptions.json.c_str(), std::strerror(errno));
        return 1;
      }
    }
    // Started before any receiver is made, because addReceiver() registers each one with the
    // status and connects its tap to a live feed.
    if (!mOptions.http.empty() && !startHttp()) return 1;
    // A failed start does not end the run. It is kept as a general failure, which makes report()
    // return 1 whatever the receivers do.
    if (mPlugin.start(1, "127.0.0.1", "http://127.0.0.1/") != 0) mGeneralFailures.push_back("StartPlugin != 0");
    mReceivers.reserve(static_cast<size_t>(mOptions.receivers + mOptions.late));
    for (int i = 0; i < mOptions.receivers; ++i) addReceiver(false);

    // The clock starts once the first receivers are set up, so the time spent creating them does
    // not shorten the run.
    const int64_t start = monotonicNs();
    const int64_t end = start + static_cast<int64_t>(mOptions.duration * 1e9);
    // Half the duration, in nanoseconds: with the default of 10 seconds the late receivers start
    // 5e9 ns after the start.
    const int64_t lateAt = start + static_cast<int64_t>(mOptions.duration * 0.5e9);
    // True from the beginning when no late receivers were asked for, so the loop never looks for
    // their moment.
    bool lateDone = mOptions.late == 0;
    int64_t nextProgress = start + 1000000000;
    // A stop request leaves the loop just as the end of the duration does, so the table and the
    // checks still follow. If it comes before half time, the late receivers are never created and
    // their row covers an empty group.
    while (!tools::stopRequested()) {
      const int64_t now = monotonicNs();
      if (now >= end) break;
      if (!lateDone && now >= lateAt) {
        for (int i = 0; i < mOptions.late; ++i) addReceiver(true);
        lateDone = true;
      }
      if (now >= nextProgress) {
        if (mTerminal) progress(static_cast<double>(now - mLastProgressNs) / 1e9);
        // Advanced by a whole second from the planned time, not from now, so the small delays of
        // each slice do not add up.
        nextProgress += 1000000000;
      }
      std::this_thread::sleep_for(kSlice);
    }

    // No more deliveries after this, so the tallies are final.
    if (mOptions.unloadPlaying) {
      // This path neither destroys the receivers nor stops the plug-in, since ending with
      // everything still playing is what it tests.
      return unloadPlaying();
    }
    for (Receiver& r : mReceivers) {
      if (r.receiver != nullptr) mPlugin.destroy(r.receiver);
      r.receiver = nullptr;
    }
    if (mHttp) mHttp->stop();
    // Only after the receivers are gone, because receiver 0's delivery thread writes to the
    // recorder until then.
    closeRecording();

    summary();
    // Stopped before report() and not after it, so that a failure here still counts in the result
    // and the JSON.
    if (mPlugin.stop() != 0) mGeneralFailures.push_back("StopPlugin != 0");
    return report();
  }

 private:
  // The host forgets its receivers: unloading must end every thread of the
  // plug-in, so that no call reaches a callback afterwards.
  int unloadPlaying() {
    std::string error;
    if (!mPlugin.unload(&error)) mGeneralFailures.push_back(error);
    // Set only after unload() has returned: callbacks that run while the plug-in is still shutting
    // down are allowed and must not be counted.
    gUnloaded = true;
    // These pointers lead into a library that is no longer there, so they are dropped without a
    // destroy().
    for (Receiver& r : mReceivers) r.receiver = nullptr;
    if (host_system::stillLoaded(mOptions.plugin)) {
      mGeneralFailures.push_back("the plug-in stayed loaded after dlclose");
    }
    // A thread left behind would call in within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (gCallsAfterUnload > 0) {
      mGeneralFailures.push_back(std::to_string(gCallsAfterUnload.load()) + " callbacks after the unload");
    }
    if (mHttp) mHttp->stop();
    closeRecording();
    summary();
    return report();
  }

  bool startHttp() {
    // The status object is made first because HostHttp keeps a reference to it and builds one live
    // feed for each of its programs.
    mHttpStatus = std::make_unique<tools::HostStatus>(mOptions.programs, mOptions.stamp, monotonicNs());
    mHttp = std::make_unique<tools::HostHttp>(*mHttpStatus);
    std::string bound, error;
    if (!mHttp->start(mOptions.httpAddress, mOptions.httpToken, &bound, &error)) {
      std::fprintf(stderr, "ortolan-host: --http: %s\n", error.c_str());
      return false;
    }
    // Prints the address actually bound, which is the only way to learn the port when 0 was asked
    // for. The flush lets a program reading through a pipe see it at once.
    std::fprintf(mOut, "http %s\n", bound.c_str());
    std::fflush(mOut);
    return true;
  }

  void closeRecording() {
    std::string error;
    // Closing can fail even when every frame was accepted, so its result counts as a failure of
    // the run. Without --record there is no recorder and nothing happens.
    if (mRecorder && !mRecorder->close(&error)) mGeneralFailures.push_back("recording " + mOptions.record + ": " + error);
  }

  // Makes one receiver, wires its check, callback and tap, and plays it. A step that fails leaves
  // its reason in setupFailure and the receiver stays in the list, so report() names it and the
  // totals include it.
  void addReceiver(bool late) {
    const size_t index = mReceivers.size();
    Receiver r;
    // The index runs on through the late receivers, which keeps the spread even. With two
    // programs, receivers 0, 2 and 4 play the first and receivers 1 and 3 the second.
    r.program = index % mOptions.programs.size();
    r.check = std::make_unique<tools::ReceiverCheck>(static_cast<uint32_t>(index), mOptions.stamp, late);
    Misbehaviour misbehaviour;
    // The faults are confined to receiver 0, so the others show whether one bad callback disturbs
    // its neighbours.
    if (index == 0) misbehaviour = {mOptions.slowMs, mOptions.throwEvery};
    // Frames lost to a throw are lost anywhere; only the drop policy skips
    // video to a key frame.
    if (misbehaviour.throwEvery == 0) r.check->requireKeyAfterVideoGap();
    r.callback = std::make_unique<Callback>(*r.check, index == 0 ? mRecorder.get() : nullptr, misbehaviour);
    if (mHttpStatus) {
      // The first receiver of each program feeds its live output.
      const bool first = index < mOptions.programs.size();
      r.callback->setTap({mHttpStatus.get(), first ? mHttp->feed(r.program) : nullptr, r.program});
    }
    r.receiver = mPlugin.create();
    if (r.receiver == nullptr) {
      r.setupFailure = "createReceiver returned null";
    } else if (r.receiver->setcallback(0, r.callback.get()) != 0) {
      r.setupFailure = "setcallback failed";
    } else {
      // Noted before play() because the first callback may arrive on another thread before play()
      // returns.
      r.check->played(monotonicNs());
      const int32_t played = r.receiver->play(mOptions.programs[r.program].c_str(), 0, static_cast<uint32_t>(index), 0, 0);
      if (played != 0) r.setupFailure = "play returned " + std::to_string(played);
    }
    // Receivers that failed to start are registered too, with the flag false. The pointer stays
    // good because the check lives on the heap and does not move with the Receiver.
    if (mHttpStatus) mHttpStatus->addReceiver(r.program, r.check.get(), r.setupFailure.empty());
    // Moving the Receiver moves only its owning pointers. The plug-in's pointer to the callback
    // and the callback's reference to the check stay valid, even if the vector were to grow.
    mReceivers.push_back(std::move(r));
  }

  // Prints one line from running totals: the rates come from the difference to the previous call,
  // while the receiver and drop figures cover the whole run so far. The argument is the time
  // really elapsed, so a delayed line does not show inflated rates.
  void progress(double seconds) {
    uint64_t frames = 0, bytes = 0, drops = 0, active = 0;
    std::vector<uint64_t> latency;
    for (const Receiver& r : mReceivers) {
      frames += r.check->frames();
      bytes += r.check->bytes();
      drops += r.check->drops();
      // Counts receivers that have had at least one frame at some time, not those receiving at
      // this moment.
      if (r.check->frames() > 0) ++active;
      r.check->latency().addTo(latency);
    }
    // Latency of the last second only.
    std::vector<uint64_t> recent = latency;
    // The buckets only grow, so subtracting the previous snapshot leaves the new samples: a bucket
    // that went from 30 to 40 contributes 10. On the first call there is no snapshot and
    // everything counts as recent.
    for (size_t i = 0; i < mLastLatency.size() && i < recent.size(); ++i) recent[i] -= mLastLatency[i];
    if (seconds <= 0) seconds = 1;
    std::fprintf(mOut, "receivers %llu/%zu  frames/s %.0f  MB/s %.2f  drops %llu",
                 static_cast<unsigned long long>(active), mReceivers.size(),
                 static_cast<double>(frames - mLastFrames) / seconds,
                 static_cast<double>(bytes - mLastBytes) / 1e6 / seconds, static_cast<unsigned long long>(drops));
    // Without new samples a percentile would have no meaning, so that part of the line is left
    // out.
    if (mOptions.stamp && tools::Histogram::total(recent) > 0) {
      std::fprintf(mOut, "  latency p50 %.2f ms p99 %.2f ms",
                   static_cast<double>(tools::Histogram::percentile(recent, 0.50)) / 1e6,
                   static_cast<double>(tools::Histogram::percentile(recent, 0.99)) / 1e6);
    }
    std::fputc('\n', mOut);
    std::fflush(mOut);
    mLastFrames = frames;
    mLastBytes = bytes;
    mLastLatency = latency;
    mLastProgressNs = monotonicNs();
  }

  // Builds and prints the table and keeps it in mTable for the JSON. Rows overlap on purpose: a
  // late receiver counts in its program's row, in "late" and in "total", so the rows must not be
  // added up. Needs final tallies, so it is called after deliveries have ended.
  void summary() {
    tools::SummaryTable table(mOptions.stamp);
    std::vector<const tools::ReceiverCheck*> all, late;
    for (size_t p = 0; p < mOptions.programs.size(); ++p) {
      std::vector<const tools::ReceiverCheck*> group;
      for (const Receiver& r : mReceivers) {
        if (r.program == p) group.push_back(r.check.get());
      }
      table.addRow(mOptions.programs[p], group);
    }
    for (const Receiver& r : mReceivers) {
      all.push_back(r.check.get());
      if (r.check->late()) late.push_back(r.check.get());
    }
    if (mOptions.late > 0) table.addRow("late", late);
    if ((mOptions.slowMs > 0 || mOptions.throwEvery > 0) && !mReceivers.empty()) {
      table.addRow("receiver0", {mReceivers[0].check.get()});
    }
    table.addRow("total", all);
    table.print(mOut);
    std::fflush(mOut);
    mTable = std::move(table);
  }

  // The run's settings as they stand after parse(), with the default plug-in path and receiver
  // count already filled in.
  nlohmann::json settings() const {
    return {{"plugin", mOptions.plugin},       {"programs", mOptions.programs},
            {"receivers", mOptions.receivers}, {"late", mOptions.late},
            {"duration_s", mOptions.duration}, {"stamp", mOptions.stamp},
            {"record", mOptions.record},       {"slow_ms", mOptions.slowMs},
            {"throw_every", mOptions.throwEvery}, {"unload_playing", mOptions.unloadPlaying}};
  }

  // Lists the failures, prints the result line, writes the JSON and returns the exit status. It
  // comes last, since a general failure added afterwards would be lost.
  int report() {
    size_t failed = 0;
    std::vector<std::optional<std::string>> nothing(mOptions.programs.size());  // per program, once asked
    for (const Receiver& r : mReceivers) {
      // A receiver that never played would fail its flow checks as well, so the setup failure is
      // the one worth telling.
      std::string why = !r.setupFailure.empty() ? r.setupFailure : r.check->failure();
      if (why.empty()) continue;
      // The extra reason is looked up only for a receiver that played and did not even get a
      // profile.
      if (r.setupFailure.empty() && r.check->profiles() == 0) {
        std::optional<std::string>& reason = nothing[r.program];
        // Asked once per program, however many of its receivers failed. The optional separates
        // "not asked yet" from "asked, and no reason found", which is an empty string.
        if (!reason) reason = tools::nothingReason(mOptions.programs[r.program]);
        if (!reason->empty()) why += ": " + *reason;
      }
      // Every failure is counted but only the first ones are printed: 25 failures give 20 lines
      // and "... and 5 more".
      if (++failed <= kFailuresListed) {
        std::fprintf(stderr, "ortolan-host: receiver %u (%s): %s\n", r.check->requestId(),
                     mOptions.programs[r.program].c_str(), why.c_str());
      }
    }
    if (failed > kFailuresListed) std::fprintf(stderr, "ortolan-host: ... and %zu more\n", failed - kFailuresListed);
    for (const std::string& why : mGeneralFailures) std::fprintf(stderr, "ortolan-host: %s\n", why.c_str());
    if (failed == 0 && mGeneralFailures.empty()) {
      std::fprintf(mOut, "result: every check held for %zu receivers\n", mReceivers.size());
    } else {
      std::fprintf(mOut, "result: FAILED: %zu of %zu receivers%s\n", failed, mReceivers.size(),
                   mGeneralFailures.empty() ? "" : ", and the host's own checks");
    }
    std::fflush(mOut);
    const bool passed = failed == 0 && mGeneralFailures.empty();
    if (mJson.is_open() && mTable) {
      mJson << tools::summaryJson(settings(), *mTable, passed, failed, mGeneralFailures).dump(2) << '\n';
      mJson.close();
      // Looked at after close(), because buffered data may reach the disk only then and a full
      // disk shows up late. A summary that could not be written makes the run fail even when every
      // check held.
      if (!mJson) {
        std::fprintf(stderr, "ortolan-host: writing %s failed\n", mOptions.json.c_str());
        return 1;
      }
    }
    return passed ? 0 : 1;
  }

  const Options& mOptions;
  tools::PluginHandle& mPlugin;
  std::FILE* const mOut;
  const bool mTerminal;
  // Declared before mReceivers and so destroyed after them: receiver 0's callback holds a plain
  // pointer to it.
  std::unique_ptr<tools::Recorder> mRecorder;
  std::ofstream mJson;                  // open from the start with --json
  std::optional<tools::SummaryTable> mTable;  // once summary() made it
  std::vector<Receiver> mReceivers;  // the main thread's only
  std::vector<std::string> mGeneralFailures;
  uint64_t mLastFrames = 0;
  uint64_t mLastBytes = 0;
  std::vector<uint64_t> mLastLatency;
  // Starts at construction, so the first progress line divides by the whole time since then, setup
  // included.
  int64_t mLastProgressNs = monotonicNs();
  // With --http; after mReceivers, so they go before the checks they read.
  std::unique_ptr<tools::HostStatus> mHttpStatus;
  std::unique_ptr<tools::HostHttp> mHttp;
};

}  // namespace

int main(int argc, char** argv) {
  // First: a stop or reload request that comes early must not end the
  // host by the signal's default action. Nothing to reload: the plug-in
  // reads its settings once and reopens its log file by itself when it is
  // rotated.
  tools::installStopHandlers(host_system::kStopGraceMs);
  Options options;
  if (const std::optional<int> status = parse(argc, argv, &options)) return *status;

  // The plug-in writes lines of its own to standard output; they go to
  // standard error, so that standard output carries only this program's.
  bool terminal = false;
  // Done after parse(), so help and refusals use the ordinary streams, and before the plug-in is
  // loaded, so that nothing it prints can reach the real standard output.
  std::FILE* out = host_system::takeStandardOutput(&terminal);
  if (out == nullptr) {
    std::fprintf(stderr, "ortolan-host: cannot set up standard output\n");
    return 1;
  }

  tools::PluginHandle plugin;
  std::string error;
  if (!plugin.load(options.plugin, &error)) {
    std::fprintf(stderr, "ortolan-host: %s\n", error.c_str());
    std::fclose(out);
    return 1;
  }
  int status = 0;
  {
    // The inner scope destroys the host, with its callbacks, HTTP server and recorder, before the
    // plug-in is unloaded below.
    Host host(options, plugin, out, terminal);
    status = host.run();
  }
  // A failed unload turns a passed run into a failed one.
  if (!plugin.unload(&error)) {
    std::fprintf(stderr, "ortolan-host: %s\n", error.c_str());
    status = 1;
  }
  std::fclose(out);
  return status;
}
