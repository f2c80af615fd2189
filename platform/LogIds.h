#pragma once
// The (module, category) pairs under which the module writes its records.

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

constexpr int64_t kPluginLogModule = 0x40000000000000LL;  // bit 54
constexpr uint32_t kReceiverCategory = 1;  // receivers, delivery queues, per-frame records
constexpr uint32_t kPluginCategory = 2;    // entry points, manager, channels
constexpr uint32_t kTimingCategory = 23;   // records whose last value is a tick count

constexpr int64_t kAgentLogModule = 1024;
constexpr uint32_t kAgentCategory = 200;

}  // namespace Ortolan
}  // namespace Pelvane
