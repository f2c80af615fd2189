// No live output on Windows (see HostHttp.cpp beside it); a feed only passes on.
#include "host/LiveFeed.h"

namespace tools {

class LiveFeed::Mux {};

bool LiveClient::take(std::vector<LiveChunk>*, std::chrono::milliseconds) { return false; }
bool LiveClient::cut() const { return false; }

LiveFeed::LiveFeed(HostStatus& status, size_t program) : mStatus(status), mProgram(program) {}
LiveFeed::~LiveFeed() = default;
void LiveFeed::onProgram(iptv::IProgram*) {}
void LiveFeed::onFrame(iptv::IFrame*, bool, int64_t) {}
std::shared_ptr<LiveClient> LiveFeed::join() { return nullptr; }
void LiveFeed::leave(const std::shared_ptr<LiveClient>&) {}
void LiveFeed::shutdown() {}
void LiveFeed::publish(const std::string&, bool, int64_t) {}

}  // namespace tools
