#pragma once
// Stands in for the agent link while it lives: every channel created gets a
// fake entity, and the test reaches the channel's data sink through it to
// feed profiles and frames exactly as the receive thread does.

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/VirtualSNEntityFactory.h"
#include "channel/IChannelDataArrived.h"

namespace testhost {

struct EntityLog {
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex: "create <id>", "start <id>", ...
  std::map<std::string, Pelvane::Ortolan::IChannelDataArrived*> sinks;  // guarded by mutex
  std::map<std::string, std::string> localIps;                            // guarded by mutex
  std::atomic<bool> startResult{true};  // also read by the manager's retry thread
  // What a failed start reports.
  Pelvane::Ortolan::IVirtualSNEntity::StartFailure failure{"connect线程启动失败", 11};
  bool throwOnCreate = false;
  bool nullOnCreate = false;  // the factory yields no entity, as when it cannot be allocated
  std::function<void()> onStop;  // run inside an entity's stop()

  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
};

class FakeEntity : public Pelvane::Ortolan::IVirtualSNEntity {
 public:
  FakeEntity(std::shared_ptr<EntityLog> log, std::string id) : mLog(std::move(log)), mId(std::move(id)) {}
  ~FakeEntity() override { mLog->add("destroy " + mId); }
  bool start() override {
    mLog->add("start " + mId);
    return mLog->startResult;
  }
  StartFailure lastStartFailure() const override { return mLog->failure; }
  void stop() override {
    mLog->add("stop " + mId);
    if (mLog->onStop) mLog->onStop();
    std::lock_guard<std::mutex> lock(mLog->mutex);
    mLog->sinks.erase(mId);
  }

 private:
  std::shared_ptr<EntityLog> mLog;
  std::string mId;
};

class FakeEntities {
 public:
  FakeEntities() : mLog(std::make_shared<EntityLog>()) {
    std::shared_ptr<EntityLog> log = mLog;
    Pelvane::Ortolan::SetVirtualSNEntityFactory(
        [log](const std::string& localIp, const Pelvane::Ortolan::ProgramId& program, uint32_t,
              const std::string&, Pelvane::Ortolan::IChannelDataArrived* sink) -> Pelvane::Ortolan::IVirtualSNEntity* {
          const std::string id = program.ToString();
          if (log->throwOnCreate) throw std::runtime_error("no entity for " + id);
          if (log->nullOnCreate) {
            log->add("null " + id);
            return nullptr;
          }
          {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->sinks[id] = sink;
            log->localIps[id] = localIp;
            log->events.push_back("create " + id);
          }
          return new FakeEntity(log, id);
        });
  }
  ~FakeEntities() { Pelvane::Ortolan::SetVirtualSNEntityFactory(nullptr); }

  // The sink of the live channel of a program, or null when none is live.
  Pelvane::Ortolan::IChannelDataArrived* sink(const std::string& programId) {
    std::lock_guard<std::mutex> lock(mLog->mutex);
    auto found = mLog->sinks.find(programId);
    return found == mLog->sinks.end() ? nullptr : found->second;
  }
  std::string localIp(const std::string& programId) {
    std::lock_guard<std::mutex> lock(mLog->mutex);
    return mLog->localIps[programId];
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mLog->mutex);
    return mLog->events;
  }
  void setStartResult(bool result) { mLog->startResult = result; }
  void setThrowOnCreate(bool t) { mLog->throwOnCreate = t; }
  void setNullOnCreate(bool n) { mLog->nullOnCreate = n; }
  void setOnStop(std::function<void()> hook) { mLog->onStop = std::move(hook); }
  // How many events begin with this word ("create", "stop", ...).
  size_t countOf(const std::string& word) {
    size_t n = 0;
    for (const std::string& e : events()) n += e.compare(0, word.size() + 1, word + " ") == 0 ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<EntityLog> mLog;
};

}  // namespace testhost
