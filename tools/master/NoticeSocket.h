#pragma once
// The UDP socket on which the master takes the plug-in's notices.
//
// Not thread-safe: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

class NoticeSocket {
 public:
  NoticeSocket();
  ~NoticeSocket();  // closes

  NoticeSocket(const NoticeSocket&) = delete;
  NoticeSocket& operator=(const NoticeSocket&) = delete;

  // True when ip is IPv4 dotted-decimal text.
  static bool isIPv4Text(const std::string& ip);

  // Binds to the IPv4 address ip and port (0: the system chooses). False
  // with *error set when the address is bad or the bind is refused.
  bool bind(const std::string& ip, uint16_t port, std::string* error);
  // The bound port; 0 before bind().
  uint16_t port() const { return mPort; }

  // Waits up to timeoutMs for one datagram and copies at most capacity
  // bytes of it. Its whole length, which may exceed capacity; -1 when none
  // came in time or the wait was interrupted.
  int64_t receive(uint8_t* buffer, size_t capacity, int timeoutMs);

 private:
  static constexpr uintptr_t kNoSocket = ~static_cast<uintptr_t>(0);

  // The system's socket (a descriptor; on Windows a SOCKET); kNoSocket until
  // bind(), then constant.
  uintptr_t mSocket;
  bool mStarted;   // Windows: this object's WSAStartup succeeded
  uint16_t mPort;  // set by bind(); then constant
};

}  // namespace tools
