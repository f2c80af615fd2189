#pragma once
// Deleters of the shared handles on objects that are destroyed only through
// their own Release(), or through their virtual destructor.

#include "agent/IVirtualSNEntity.h"
#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace Pelvane {
namespace Ortolan {

struct IFrameDeleter {
  void operator()(iptv::IFrame* frame) const {
    if (frame != nullptr) frame->Release();
  }
};

struct IProgramDeleter {
  void operator()(iptv::IProgram* profile) const {
    if (profile != nullptr) profile->Release();
  }
};

struct IVirtualSNEntityDeleter {
  void operator()(IVirtualSNEntity* entity) const { delete entity; }
};

}  // namespace Ortolan
}  // namespace Pelvane
