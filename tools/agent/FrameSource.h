#pragma once
// Where a connection's frames come from: one source per connection, so
// every client gets its own flow.

#include <cstdint>

namespace tools {
namespace agent {

// One frame as a source hands it out; data stays valid until the next call.
struct SourceFrame {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  int64_t pts = 0;     // 90 kHz
  uint32_t flags = 0;  // bit 0: key frame
  uint32_t streamNum = 0;
  int64_t dueNs = 0;   // when to send it, from the start of the flow
};

// Used by one thread.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame in sending order; false when the source cannot go on.
  virtual bool next(SourceFrame* frame) = 0;
};

}  // namespace agent
}  // namespace tools
