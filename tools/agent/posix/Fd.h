#pragma once
// Owner of one file descriptor.

#include "os/posix/UniqueFd.h"

namespace tools {
namespace agent {

using UniqueFd = os::UniqueFd;

}  // namespace agent
}  // namespace tools
