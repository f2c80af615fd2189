#pragma once

#include <cstdint>

// True when a UDP socket can bind `port` on every local IPv4 address right
// now, i.e. no socket holds it on the wildcard or on any single address. The
// probe socket is closed again before returning. Port 0 is never free.
bool isUdpPortFree(uint16_t port);
