#pragma once
// The agent link's record formats, as the tests name them: the same GBK
// bytes the code passes (module 1024, category 200).

namespace Pelvane {
namespace Ortolan {
namespace test {

// Program entity and pipe connection.
constexpr char kStart[] = "频道 %s 对应的CProgramEntityCtrl start %s ";
constexpr char kStopped[] = "频道 %s 对应的CProgramEntityCtrl stop成功";
constexpr char kStopFailed[] = "频道 %s 对应的CProgramEntityCtrl stop失败";
constexpr char kWaitFailed[] = "频道 %s 连接服务器管道失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()";
constexpr char kOpenFailed[] = "频道 %s 创建管道文件句柄失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()";
constexpr char kRefused[] =
    "频道 %s 管道服务端的账户 %s 不受信任或无法确认，拒绝连接，错误号：%d，"
    "重试间隔逐步加长——CProgramEntityCtrl::connectToListenPipe()";
constexpr char kConnected[] = "频道 %s 连接服务器管道成功——CProgramEntityCtrl::connectToListenPipe()";
// After left-out repeats: the same record with their count.
constexpr char kWaitFailedCounted[] =
    "频道 %s 连接服务器管道失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()，此前略去%u条相同记录";
constexpr char kOpenFailedCounted[] =
    "频道 %s 创建管道文件句柄失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()，此前略去%u条相同记录";
constexpr char kOmittedBeforeConnect[] = "频道 %s 连接成功前又略去%u条相同的失败记录——CProgramEntityCtrl::connectLoop()";
constexpr char kDestroyed[] = "频道 %s 对应的通信实体destroy成功——CProgramEntityCtrl::connectToListenPipe()";

// Receive thread.
constexpr char kStarted[] = "频道 %s  接收线程启动成功, 线程ID：%u,";
constexpr char kReadFailed[] = "频道 %s  接收错误，接收线程即将退出，错误号：%d,线程ID：%u,";
constexpr char kOutOfRange[] = "频道 %s  接收到超过10M的命令，接收线程即将退出，错误号：%d";
constexpr char kLargeReadFailed[] = "频道 %s  接收错误，接收线程即将退出，错误号：%d";

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
