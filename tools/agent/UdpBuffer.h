#pragma once
// UDP inputs read on the ingest's own thread, the socket's buffer in place
// of libavformat's reader thread and its FIFO: a thread wake, a lock and a
// copy less per datagram. The buffer has to bridge a stall of the ingest as
// the FIFO does (about 5 MB, seconds at the bitrates of live TS), so this
// is only done where the system grants that much.

#include <cstddef>
#include <string>

namespace tools {
namespace agent {

inline constexpr int kUdpReceiveBufferBytes = 4 << 20;

// True when the system lets a UDP socket buffer this many bytes.
bool udpReceiveBufferGranted(int bytes);

// True for a udp:// URL that sets neither the FIFO nor the socket buffer
// itself: the URL's own settings stay libavformat's.
inline bool udpBufferLeftToUs(const std::string& url) {
  if (url.rfind("udp://", 0) != 0) return false;
  const size_t query = url.find('?');
  if (query == std::string::npos) return true;
  return url.find("fifo_size", query) == std::string::npos && url.find("buffer_size", query) == std::string::npos;
}

}  // namespace agent
}  // namespace tools
