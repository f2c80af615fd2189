#pragma once
// Probe of the local UDP port table.

#include <cstdint>

namespace os {

// Binds a fresh IPv4 UDP socket to INADDR_ANY:port, without address or port
// reuse, and closes it again. True when the bind succeeded; false when the
// port is taken on any local address, when binding it is not allowed, when no
// socket could be made, and for port 0 (which would bind any port). On
// Windows the bind is exclusive (SO_EXCLUSIVEADDRUSE), so that a port held on
// one address counts as taken, and the probe starts the socket library for
// itself.
bool canBindUdpPortOnAllAddresses(uint16_t port);

}  // namespace os
