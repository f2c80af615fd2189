#include "UdpBuffer.h"

namespace tools {
namespace agent {

// Windows' UDP inputs keep libavformat's own reading.
bool udpReceiveBufferGranted(int) { return false; }

}  // namespace agent
}  // namespace tools
