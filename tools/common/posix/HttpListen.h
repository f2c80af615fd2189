#pragma once
// Where the tools' HTTP servers listen: address.port, or a port the system
// chooses when it is 0.

#include <httplib.h>

#include <string>
#include <thread>

#include "common/HttpAccess.h"

namespace tools {

// Binds http and serves it on *thread. *bound is the address as clients
// name it ("[::1]:8080" for IPv6); false with *error when the bind fails.
inline bool listenInBackground(httplib::Server& http, const ListenAddress& address, std::thread* thread,
                               std::string* bound, std::string* error) {
  const int port = address.port == 0 ? http.bind_to_any_port(address.host)
                                     : (http.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port < 0) {
    *error = "cannot listen on " + address.host + ":" + std::to_string(address.port);
    return false;
  }
  const bool v6 = address.host.find(':') != std::string::npos;
  *bound = (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
  *thread = std::thread([&http] { http.listen_after_bind(); });
  return true;
}

}  // namespace tools
