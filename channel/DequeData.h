#pragma once

#include <boost/shared_ptr.hpp>

#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace Pelvane {
namespace Ortolan {

// One entry of a receiver's delivery queue: a share of a frame or of a
// profile, never a copy of it.
struct DequeData {
  bool mIsFrame = false;
  boost::shared_ptr<iptv::IFrame> mFrame;      // empty in a profile entry
  boost::shared_ptr<iptv::IProgram> mProgram;  // empty in a frame entry
};

}  // namespace Ortolan
}  // namespace Pelvane
