#pragma once
// Host ABI, implemented by the host. The objects passed in are lent for the
// duration of the call only: the host neither keeps nor releases them.

#include <cstdint>

#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace iptv {

class IReceiverCallback {
 public:
  virtual int32_t notifyProgram(IProgram* profile, uint32_t requestId) = 0;
  virtual int32_t notifyFrame(IFrame* frame, uint32_t requestId) = 0;
  virtual ~IReceiverCallback() {}
};

}  // namespace iptv
