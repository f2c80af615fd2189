#pragma once
// An IPv4 datagram socket that only sends. Owns its descriptor.
//
// Not thread-safe: one thread at a time, the object must outlive its calls.

#include <cstdint>

namespace os {

class UdpSender {
 public:
  // What a failed send means to the caller.
  enum class Failure {
    kNone,        // sent
    kWouldBlock,  // the socket is non-blocking and had no room
    kTimedOut,    // a send time-out passed
    kOther,       // anything else; see SendResult::error
  };

  struct SendResult {
    int32_t sent;     // bytes sent, -1 on failure
    Failure failure;  // kNone on success
    int32_t error;    // the system's error code on failure, else 0
  };

  UdpSender();
  ~UdpSender();  // closes

  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Opens an IPv4 socket of `type` (e.g. SOCK_DGRAM) with the default
  // protocol, closing any earlier one first. False when the system refuses.
  bool open(int type);
  bool isOpen() const { return mFd >= 0; }
  void close();

  // Sends length bytes as one datagram, without flags, to the IPv4 address
  // `ip` in dotted text (read as inet_addr does: text it cannot read becomes
  // 255.255.255.255) and the UDP port `port` in host order. Works on a closed
  // object too, failing as the system does for an invalid descriptor.
  SendResult sendTo(const uint8_t* data, uint32_t length, const char* ip, uint16_t port);

 private:
  // The descriptor or socket handle, wide enough for either; -1 when
  // closed.
  std::intptr_t mFd;
};

}  // namespace os
