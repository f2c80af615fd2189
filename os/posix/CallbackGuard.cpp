#include "os/CallbackGuard.h"

namespace os {

// Here every exception of the host is a C++ exception of this ABI.
uint32_t runInsideHostFrame(void (*call)(void*), void* context) {
  call(context);
  return 0;
}

}  // namespace os
