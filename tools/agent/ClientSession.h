#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentOptions.h"
#include "LineOutput.h"
#include "LiveFlow.h"
#include "Platform.h"
#include "ProgramStats.h"
#include "SyntheticSource.h"

namespace tools {
namespace agent {

// What every connection of one program shares.
struct SessionSettings {
  std::string displayName;
  std::string input;  // media file; empty for the synthetic source
  SyntheticParams synthetic;
  Rate rate = Rate::kRealtime;
  bool stamp = false;
  std::optional<uint64_t> closeAfter;
  std::optional<uint64_t> closeMidBody;
  std::optional<uint64_t> stallMidBody;
  std::vector<uint8_t> badEnvelope;
  std::optional<uint64_t> faultyConnections;  // none: every connection
  std::vector<uint8_t> profileMessage;  // whole type-4 message
  // A live input's shared flow: connections join it instead of reading a
  // source of their own, and get its profile from it.
  std::shared_ptr<LiveFlow> flow;
  // Counts the connected plug-ins; may be null.
  std::shared_ptr<ProgramStats> stats;
};

// One client's flow, on its own thread: the profile, then frames of a source
// of its own (or of the program's shared live flow), until the client goes, a fault closes the connection or the
// agent stops. A client that falls behind holds up nobody else.
//
// Used by its thread alone; mSettings is shared read-only with the other
// sessions of the program.
class ClientSession {
 public:
  // faulty: the settings' faults apply to this connection.
  ClientSession(const SessionSettings& settings, ClientEnd connection, const StopEvent& stop, LineOutput& lines,
                bool faulty = true);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Prints "client connected NAME", serves, closes the connection and prints
  // "client gone NAME".
  void run();

  // A new synthetic epoch for every connection, different across runs too.
  static uint32_t nextEpoch();

 private:
  void serve();
  void serveLive();
  // Sends one message, applying the faults; false when the connection ends.
  bool sendMessage(const uint8_t* data, size_t size);

  const SessionSettings& mSettings;
  Connection mConnection;
  const StopEvent& mStop;
  LineOutput& mLines;
  const bool mFaulty;
  uint64_t mMessages = 0;  // messages written whole or, by the fault, in part
};

}  // namespace agent
}  // namespace tools
