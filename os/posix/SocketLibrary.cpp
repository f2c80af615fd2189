#include "os/SocketLibrary.h"

namespace os {

// Sockets need no start here.
bool startSocketLibrary() { return true; }

void stopSocketLibrary() {}

}  // namespace os
