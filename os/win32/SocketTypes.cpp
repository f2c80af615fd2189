/*
 * Returns Winsock's datagram socket type, the value socket() takes for UDP.
 */
#include "os/SocketTypes.h"

#include <winsock2.h>

namespace os {

int datagramSocketType() { return SOCK_DGRAM; }

}  // namespace os
