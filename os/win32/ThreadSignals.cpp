#include "os/ThreadSignals.h"

#include <utility>

namespace os {

// No process-wide signals to keep away from a thread.
std::thread startThreadWithoutProcessSignals(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace os
