#include "agent/CEveryoneSecurityAttributes.h"

#include "os/FileMode.h"

namespace Pelvane {
namespace Ortolan {

CEveryoneSecurityAttributes::CEveryoneSecurityAttributes()
    : mAttributes{static_cast<uint32_t>(sizeof(ObjectSecurityAttributes)), kEveryoneMode} {}

CEveryoneSecurityAttributes::~CEveryoneSecurityAttributes() = default;

const ObjectSecurityAttributes* CEveryoneSecurityAttributes::get() const { return &mAttributes; }

bool CEveryoneSecurityAttributes::applyTo(int fd) const { return os::setFileMode(fd, mAttributes.mode); }

}  // namespace Ortolan
}  // namespace Pelvane
