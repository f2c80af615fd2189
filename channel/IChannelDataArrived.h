#pragma once

#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace Pelvane {
namespace Ortolan {

// The data sink a channel offers its agent link. Each call hands the object
// over: the callee keeps it in a shared handle or releases it before it
// returns, and the caller never touches it again.
class IChannelDataArrived {
 public:
  virtual void FrameArrived(iptv::IFrame* frame) = 0;
  virtual ~IChannelDataArrived() {}
  virtual void ProgramArrived(iptv::IProgram* profile) = 0;
};

}  // namespace Ortolan
}  // namespace Pelvane
