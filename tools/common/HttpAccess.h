#pragma once
// Who may use a tool's HTTP endpoints: the listen address given as
// ADDR:PORT, the rule that anything but loopback needs a bearer token, and
// the token's check in time independent of where the texts differ.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tools {

struct ListenAddress {
  std::string host;  // as given, without the brackets of [v6]
  uint16_t port = 0;  // 0: any free port
};

// False, with the reason in *why, for anything but HOST:PORT or [V6]:PORT
// with a port from 0 to 65535.
inline bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* why) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *why = "the address must be ADDR:PORT, e.g. 127.0.0.1:8080: " + text;
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      *why = "an IPv6 address goes in brackets, [::1]:PORT: " + text;
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    *why = "an IPv6 address goes in brackets, [::1]:PORT: " + text;
    return false;
  }
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoul(port.c_str(), nullptr, 10) > 65535) {
    *why = "the port must be a number from 0 to 65535: " + text;
    return false;
  }
  out->host = host;
  out->port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return true;
}

// Loopback by its text alone, so that no name lookup decides it: 127.0.0.0/8
// in dotted quads, ::1, and "localhost".
inline bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoul(part.c_str(), nullptr, 10) > 255) {
      return false;
    }
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

// Why the tool must not listen there, or empty: anything but loopback is
// reachable from elsewhere, so it needs a token.
inline std::string listenRefusal(const ListenAddress& address, const std::string& token) {
  if (isLoopbackHost(address.host) || !token.empty()) return {};
  return "--http on " + address.host +
         ", which is not a loopback address, needs --http-token: the endpoints would be open to the network";
}

// Compares every byte whatever the first difference, so that the time taken
// tells nothing of how much of a guess was right. The length is not secret.
inline bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An Authorization header's value against the expected token: "Bearer"
// (any case), one or more spaces, the token.
inline bool bearerMatches(const std::string& header, const std::string& token) {
  static const char kScheme[] = "bearer";
  constexpr size_t kSchemeSize = sizeof kScheme - 1;
  if (token.empty() || header.size() <= kSchemeSize) return false;
  for (size_t i = 0; i < kSchemeSize; ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  size_t at = kSchemeSize;
  if (header[at] != ' ') return false;
  while (at < header.size() && header[at] == ' ') ++at;
  return constantTimeEquals(header.substr(at), token);
}

// The token kept in a file (a credential the service manager hands over,
// say), so that it shows in no process list: its first line, without
// surrounding blanks. False, with the reason, for no file or no token in it.
inline bool readTokenFile(const std::string& path, std::string* token, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read the token file " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  const size_t first = line.find_first_not_of(" \t\r");
  const size_t last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) {
    *why = "the token file " + path + " holds no token on its first line";
    return false;
  }
  *token = line.substr(first, last - first + 1);
  return true;
}

// The token of --http-token or --http-token-file (one of them, or neither)
// into *token; false with the reason.
inline bool chooseToken(const std::string& given, const std::string& file, std::string* token, std::string* why) {
  if (!given.empty() && !file.empty()) {
    *why = "--http-token and --http-token-file do not go together";
    return false;
  }
  if (file.empty()) {
    *token = given;
    return true;
  }
  return readTokenFile(file, token, why);
}

// --http, --http-token and --http-token-file as parsed, settled: the token
// (read from its file when one is named) into *token, the address into
// *address. unavailable: why this build serves no endpoints, or null. False,
// with what to refuse the command line with.
inline bool checkHttpOptions(const std::string& http, const std::string& tokenFile, const char* unavailable,
                             std::string* token, ListenAddress* address, std::string* why) {
  if (!chooseToken(*token, tokenFile, token, why)) return false;
  if (http.empty()) {
    if (token->empty()) return true;
    *why = "--http-token needs --http";
    return false;
  }
  if (unavailable != nullptr) {
    *why = unavailable;
    return false;
  }
  if (!parseListenAddress(http, address, why)) {
    *why = "--http: " + *why;
    return false;
  }
  *why = listenRefusal(*address, *token);
  return why->empty();
}

}  // namespace tools
