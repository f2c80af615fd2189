/*
 * Hands out the platform's SOCK_DGRAM value as a plain int.
 */
#include "os/SocketTypes.h"

#include <sys/socket.h>

namespace os {

int datagramSocketType() { return SOCK_DGRAM; }

}  // namespace os
