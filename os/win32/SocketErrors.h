#pragma once
// What a Winsock error of a UDP send means to the core. Windows only.

#include "os/UdpSender.h"

namespace os {
namespace win32 {

// WSAEWOULDBLOCK and WSAETIMEDOUT have meanings of their own; everything else
// is kOther. The errno values of the C library differ from these codes.
UdpSender::Failure udpSendFailureOf(int wsaError);

}  // namespace win32
}  // namespace os
