// Any bytes as a play URL and as a setparam name and value (split at the
// first NUL byte): the program a play attaches to, and the result codes of
// play and setparam, must be those of a plain reading of the URL syntax,
// written here independently of the module's.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/VirtualSNEntityFactory.h"
#include "fuzz/FuzzTarget.h"
#include "iptv/IReceiver.h"
#include "platform/common/Mutex.h"
#include "platform/log/Log.h"
#include "plugin/LiveChannelManager.h"
#include "receiver/LiveReceiver.h"
#include "receiver/ProgramId.h"

namespace {

using namespace Pelvane::Ortolan;

// The abort makes libFuzzer keep the input. The message prints it only up to its first NUL, so a
// setparam failure shows the name but not the value.
[[noreturn]] void failWith(const char* why, const std::string& input) {
  std::fprintf(stderr, "PlayUrlFuzz: %s for \"%s\"\n", why, input.c_str());
  std::abort();
}

// Optional plus sign, one or more digits, at most 4294967295.
std::optional<uint32_t> strictUnsigned(const std::string& text) {
  // An empty text and a lone plus sign both leave no digit to read and are refused by the next
  // line.
  size_t at = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Testing after each digit keeps value below 2^32 before the next multiplication, so a digit
    // string of any length cannot overflow the 64 bits.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The 8 identifier bytes a URL names, or none when it is refused.
std::optional<std::string> programOf(const std::string& url) {
  // The added dash makes pieces[0] empty whether or not the URL starts with dashes, as a run of
  // dashes separates only once. "-abcd--+7" becomes "--abcd--+7" and splits into "", "abcd" and
  // "+7", so the name is pieces[1] and the number pieces[2].
  std::string text = "-" + url;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> pieces;
  std::string piece;
  bool inDashes = false;
  for (char c : text) {
    if (c == '-') {
      if (!inDashes) pieces.push_back(piece);
      piece.clear();
      inDashes = true;
    } else {
      piece.push_back(c);
      inDashes = false;
    }
  }
  // The last piece is kept even when empty: "abcd-" has three pieces and is refused for its empty
  // number, "abcd" has two and is refused for their count.
  pieces.push_back(piece);
  if (pieces.size() < 3) return std::nullopt;
  const std::optional<uint32_t> cid = strictUnsigned(pieces[2]);
  if (!cid) return std::nullopt;
  // A longer name is cut to four bytes and a shorter one filled up with zero bytes.
  std::string id = pieces[1].substr(0, 4);
  id.resize(4, '\0');
  // Lowest byte first: 1234 is 0x04D2 and gives D2 04 00 00.
  for (int i = 0; i < 4; ++i) id.push_back(static_cast<char>(*cid >> (8 * i)));
  return id;
}

// Entity that starts successfully and does nothing, so a play needs no agent.
class NullEntity : public IVirtualSNEntity {
 public:
  bool start() override { return true; }
  void stop() override {}
};

Mutex<std::mutex> gLock;
std::vector<std::string> gCreated GUARDED_BY(gLock);  // identifier bytes of each entity made

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process; the factory is set before any
  // receiver can play.
  static LiveChannelManager* manager = [] {
    Log::setLevel(LogLevel::Off);
    SetVirtualSNEntityFactory([](const std::string&, const ProgramId& program, uint32_t, const std::string&,
                                 IChannelDataArrived*) -> IVirtualSNEntity* {
      MutexLock hold(gLock);
      // The length is passed explicitly because the identifier may contain zero bytes.
      gCreated.emplace_back(reinterpret_cast<const char*>(program.GetId()), ProgramId::kIdSize);
      return new NullEntity();
    });
    return new LiveChannelManager();
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, find returns npos and the whole input is the URL.
  const std::string url = input.substr(0, input.find('\0'));
  const std::optional<std::string> want = programOf(url);

  LiveReceiver* receiver = manager->CreateIReceiver4Instance();
  if (receiver == nullptr) failWith("no receiver", url);
  {
    MutexLock hold(gLock);
    // Forgets earlier inputs, so that the size test below counts only what this play made.
    gCreated.clear();
  }
  const int32_t played = receiver->play(url.c_str(), 0, 7, 0, 0);
  if (played != (want ? iptv::kReceiverOk : iptv::kReceiverBadNumber)) failWith("play's result", url);
  if (want) {
    MutexLock hold(gLock);
    if (gCreated.size() != 1 || gCreated[0] != *want) failWith("the program played", url);
    const ProgramId read = LiveReceiver::ParseUrl(url);
    // For "ABCD-1234-x" the expected text is "abcd1234".
    std::string printable = want->substr(0, 4);
    printable += std::to_string(read.GetCID());
    if (read.ToString() != printable || read.GetPID() != want->substr(0, 4)) failWith("the printable form", url);
  }
  // Must succeed after a refused play too.
  if (receiver->stop() != iptv::kReceiverOk) failWith("stop", url);

  // setparam: the name up to the first NUL, the value after it.
  const size_t split = input.find('\0');
  if (split != std::string::npos) {
    const std::string name = input.substr(0, split);
    std::string value = input.substr(split + 1);
    // setparam takes C strings, so the prediction must also end the value at its next NUL.
    value = value.substr(0, value.find('\0'));
    int32_t expected = iptv::kReceiverUnknownParam;
    if (name == "global_param_ip" || name == "global_param_payload_url") {
      expected = iptv::kReceiverOk;
    } else if (name == "global_param_region_id") {
      expected = strictUnsigned(value) ? iptv::kReceiverOk : iptv::kReceiverBadNumber;
    }
    if (receiver->setparam(name.c_str(), value.c_str()) != expected) failWith("setparam's result", input);
    if (name == "global_param_region_id" && expected == iptv::kReceiverOk &&
        static_cast<uint32_t>(manager->GetRegionId()) != *strictUnsigned(value)) {
      failWith("the region id", input);
    }
    if (name == "global_param_ip" && manager->GetIp() != value) failWith("the ip", input);
  }
  manager->DestroyReceiver(receiver);
  return 0;
}

std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // Lengths are given because a literal converted without one would end at its NUL: 22 + 1 + 10 =
  // 33 and 15 + 1 + 9 = 25. The NUL is written with three octal digits so that the digit after it
  // is not taken into the escape.
  for (const std::string& s : {std::string("ABCD-1234-x"), std::string("-abcd--+7"),
                              std::string("global_param_region_id\0004294967295", 33),
                              std::string("global_param_ip\000127.0.0.1", 25)}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
