#pragma once
// What the agent's threads wait on: a handle, for WaitForMultipleObjects.

#include "Handle.h"

namespace tools {
namespace agent {

using UniqueWaitable = UniqueHandle;
using WaitableRef = HANDLE;

}  // namespace agent
}  // namespace tools
