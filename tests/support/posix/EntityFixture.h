#pragma once
// One program entity of a unique program, delivering into a recording
// channel, with a test agent to connect to. The log's own sink is quiet;
// the recorder still sees every record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/CProgramEntityCtrl.h"
#include "platform/log/Log.h"
#include "support/LogRecorder.h"
#include "support/posix/TestAgent.h"

namespace Pelvane {
namespace Ortolan {
namespace test {

class EntityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mLevel = Log::level();
    Log::setLevel(LogLevel::Off);
  }
  void TearDown() override {
    if (mEntity) mEntity->stop();
    mEntity.reset();
    Log::setLevel(mLevel);
  }

  void StartEntity(const std::string& localIp, uint32_t regionId) {
    mEntity = std::make_unique<CProgramEntityCtrl>(localIp, mProgram, regionId, "http://payload/", &mChannel);
    ASSERT_TRUE(mEntity->start());
  }

  // This entity's records of one format.
  std::vector<LogRecord> Records(const std::string& format) const {
    return mLog.matching(AgentRecord(format, mProgram));
  }
  size_t count(const std::string& format) const { return Records(format).size(); }

  LogLevel mLevel = LogLevel::Warning;
  LogRecorder mLog;
  TestAgent mAgent;
  RecordingChannel mChannel;
  const ProgramId mProgram = UniqueProgram();
  std::unique_ptr<CProgramEntityCtrl> mEntity;
};

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
