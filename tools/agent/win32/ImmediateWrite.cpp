#include "ImmediateWrite.h"

namespace tools {
namespace agent {

// Sessions here give the flow no descriptor (Connection::fd() is -1): the
// whole message is left to the session.
int64_t writeImmediately(int, const WritePiece*, size_t) { return 0; }

}  // namespace agent
}  // namespace tools
