#pragma once
// Access mode of an open file or named object.

#include <cstdint>

namespace os {

// Sets the permission bits of the object open on `fd` to `mode` exactly, as
// the umask does not apply here. False when the system refuses (e.g. the
// object belongs to another account).
bool setFileMode(int fd, uint32_t mode);

}  // namespace os
