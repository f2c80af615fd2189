#pragma once
// Names an agent link derives from its program: the display name that opens
// every record, and the names of the agent's pipe and presence object.

#include <cstdint>
#include <string>

namespace Pelvane {
namespace Ortolan {

// The PID (at most 4 bytes, ending early at a NUL) followed by the CID in
// signed decimal: "AB" with CID 7 gives "AB7", CID 4294967295 ends in "-1".
std::string AgentDisplayName(const uint8_t pid[4], uint32_t cid);

// The agent's pipe: display name + "listenPipeName".
std::string AgentPipeName(const std::string& displayName);

// The agent's presence object: display name + "Condition".
std::string AgentEventName(const std::string& displayName);

// A name made safe to use as one component of an OS object name: '/', '%'
// and bytes below 0x20 (on Windows also '\') become %XX (upper-case hex), so
// a PID byte can never change where the name points. Everything else is
// kept.
std::string EncodeObjectName(const std::string& name);

// True for the character that separates the system's object namespaces
// ('\' on Windows, as in "Global\"; none elsewhere).
bool IsObjectNamespaceSeparator(char c);

// The socket file of the agent's pipe inside directory; on Windows the pipe
// directory, a backslash and the encoded name, directory being "\\.\Pipe".
std::string AgentPipePath(const std::string& directory, const std::string& pipeName);

// The presence file inside directory, beside the pipe's socket: the event
// name encoded as the pipe's is. On Windows the name of the presence event,
// the encoded event name alone, without a namespace prefix.
std::string AgentPresencePath(const std::string& directory, const std::string& eventName);

}  // namespace Ortolan
}  // namespace Pelvane
