#pragma once
// Socket type values the core passes through without knowing the system's
// headers.

namespace os {

// The type of a datagram (UDP) socket.
int datagramSocketType();

}  // namespace os
