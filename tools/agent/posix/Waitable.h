#pragma once
// What the agent's threads wait on: a descriptor, for poll.

#include "Fd.h"

namespace tools {
namespace agent {

using UniqueWaitable = UniqueFd;
using WaitableRef = int;

}  // namespace agent
}  // namespace tools
