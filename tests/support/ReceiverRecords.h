#pragma once
// The receiver's record formats, as the tests name them: the same GBK bytes
// the code passes.

namespace Pelvane {
namespace Ortolan {
namespace test {

constexpr char kUrlError[] = "%s url错误 pUrl %s RequestID %d %s";
constexpr char kStopRecord[] = "%s 停止播放 program id %s request id %d ";
constexpr char kNotSupported[] = "%s 不支持该操作 ";
constexpr char kInvalidParam[] = "%s 无效的参数 pParamName %s ";
constexpr char kNotReleased[] = "%s 错误回调指针没有释放 mCallBack count %d ";
constexpr char kException[] = "%s 出现异常 pUrl %s RequestID %d %s";
constexpr char kQueueStarted[] = "%s 开始播放 pUrl %s RequestID %d ,启动回调线程后，request_play:%d";
constexpr char kThreadExit[] = "%s 停止播放，异步回调线程退出。 program id %s request id %d ";
constexpr char kThreadStopWait[] = "%s 停止播放，等待异步回调线程退出。 program id %s request id %d ";
// Debug, per frame delivered.
constexpr char kDeliveredLength[] = "%s 向vorlane 回调frame的长度为 size:%d ";

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
