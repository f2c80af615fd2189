/*
 * Starts and stops Winsock 2.2; each successful start needs its own stop.
 */
#include "os/SocketLibrary.h"

#include <winsock2.h>

namespace os {

bool startSocketLibrary() {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void stopSocketLibrary() { ::WSACleanup(); }

}  // namespace os
