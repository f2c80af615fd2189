#pragma once
// Owner of one kernel handle.

#include "os/win32/UniqueHandle.h"

namespace tools {
namespace agent {

using UniqueHandle = os::win32::UniqueHandle;

}  // namespace agent
}  // namespace tools
