#pragma once

namespace tools {
namespace agent {

// How a write to a client, or a wait between writes, ended.
enum class IoResult {
  kDone,      // everything written, or the deadline reached
  kPeerGone,  // the client closed its end or the connection broke
  kStopped,   // the stop event was set
};

}  // namespace agent
}  // namespace tools
