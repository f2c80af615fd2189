#pragma once
// Why a receiver of a program got no profile at all, as far as the host can
// tell by looking at the agent's pipe itself (not through the plug-in's
// log): no socket or pipe at the path the plug-in uses, or one whose owner
// the plug-in does not trust. Empty when the pipe looks usable.

#include <string>

namespace tools {

std::string nothingReason(const std::string& programUrl);

}  // namespace tools
