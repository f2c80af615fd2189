/*
 * Calls the functions behind the plug-in's entry points directly, each with a manager passed in,
 * so every test starts from a fresh one. Start stores the global parameters in the manager and
 * logs them, stop logs what is stored there, and the receiver functions create and destroy through
 * the same manager.
 */
#include "plugin/PluginEntryPoints.h"

#include <gtest/gtest.h>

#include "platform/LogIds.h"
#include "plugin/LiveChannelManager.h"
#include "support/FakeEntities.h"
#include "support/LogRecorder.h"

namespace Pelvane {
namespace Ortolan {
namespace {

const char kStart[] = "%s 启动LivePlugin。regionId %d ip %s payloadServerUrl %s";
const char kStop[] = "%s 停止LivePlugin。regionId %d ip %s payloadServerUrl %s";

TEST(PluginEntryPointsTest, StopBeforeStartShowsTheDefaults) {
  LogRecorder log;
  LiveChannelManager manager;
  // Nothing was stored yet, so the record shows region -1 and two empty strings.
  EXPECT_EQ(StopPluginOn(manager), 0);
  const auto record = log.find(kStop);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, LogLevel::Warning);
  EXPECT_EQ(record->category, kPluginCategory);
  EXPECT_EQ(record->text, u8"StopPlugin 停止LivePlugin。regionId -1 ip  payloadServerUrl ");
}

TEST(PluginEntryPointsTest, StartStoresTheGlobalParameters) {
  LogRecorder log;
  LiveChannelManager manager;
  EXPECT_EQ(StartPluginOn(manager, 7, "192.0.2.1", "http://payload/"), 0);
  EXPECT_EQ(log.find(kStart)->text,
            u8"StartPlugin 启动LivePlugin。regionId 7 ip 192.0.2.1 payloadServerUrl http://payload/");
  EXPECT_EQ(manager.GetRegionId(), 7);
  EXPECT_EQ(manager.GetIp(), "192.0.2.1");
  EXPECT_EQ(manager.GetPayloadServerUrl(), "http://payload/");
  // Stop takes no parameters: the values in its record are those that start left in the manager.
  EXPECT_EQ(StopPluginOn(manager), 0);
  EXPECT_EQ(log.find(kStop)->text,
            u8"StopPlugin 停止LivePlugin。regionId 7 ip 192.0.2.1 payloadServerUrl http://payload/");
}

TEST(PluginEntryPointsTest, DestroyingAPlayingReceiverLeavesItsChannelFirst) {
  LogRecorder log;
  testhost::FakeEntities entities;
  LiveChannelManager manager;
  iptv::IReceiver4* receiver = CreateReceiverOn(manager);
  ASSERT_NE(receiver, nullptr);
  ASSERT_EQ(receiver->play("abcd-1", 0, 1, 0, 0), 0);
  // There is no stop() before this, so destroying the receiver has to release its channel as well.
  DestroyReceiverOn(manager, receiver);
  EXPECT_EQ(entities.countOf("destroy"), 1u);
  EXPECT_EQ(log.count("%s 删除频道。program id %s"), 1u);
  DestroyReceiverOn(manager, nullptr);
  DestroyReceiverOn(manager, receiver);  // no longer ours
  // Neither the null pointer nor the repeated destroy may end in the record for an unknown
  // exception.
  EXPECT_EQ(log.count("%s 出现未知异常 "), 0u);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
