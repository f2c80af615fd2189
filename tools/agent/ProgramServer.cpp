/*
 * Serves one program to many clients. open() takes the presence and then the listening socket;
 * start() runs an accept thread, which gives each connection a session thread of its own. The
 * threads share the settings, the line output and the stop event, and setting that event is what
 * lets join() and the destructor finish.
 */
#include "ProgramServer.h"

#include <cstdio>
#include <system_error>

#include "agent/AgentNames.h"

namespace tools {
namespace agent {

std::unique_ptr<ProgramServer> ProgramServer::open(SessionSettings settings, const std::string& directory,
                                                   StopEvent& stop, LineOutput& lines, std::string* error) {
  using namespace Pelvane::Ortolan;
  // The plug-in's own names: on Windows "\\.\Pipe\" + pipe name and the bare
  // event name, on POSIX paths in the directory.
  const std::string socketPath = AgentPipePath(directory, AgentPipeName(settings.displayName));
  const std::string presencePath = AgentPresencePath(directory, AgentEventName(settings.displayName));
  // Whichever step below fails, returning null destroys this object, which gives back a presence
  // already taken.
  std::unique_ptr<ProgramServer> server(new ProgramServer(std::move(settings), stop, lines));
  server->mPresence = Presence::create(presencePath, error);
  if (!server->mPresence) return nullptr;
  server->mListener = Listener::open(socketPath, error);
  if (!server->mListener) return nullptr;
  return server;
}

ProgramServer::ProgramServer(SessionSettings settings, StopEvent& stop, LineOutput& lines)
    : mSettings(std::move(settings)), mStop(stop), mLines(lines) {}

ProgramServer::~ProgramServer() {
  // Only a started server sets the stop event, since join() would otherwise wait forever. One that
  // failed in open() leaves the caller's event untouched.
  if (mAcceptThread.joinable()) mStop.set();
  join();
  mListener.reset();
  mPresence.reset();
}

void ProgramServer::start() { mAcceptThread = std::thread([this] { acceptLoop(); }); }

void ProgramServer::join() {
  if (mAcceptThread.joinable()) mAcceptThread.join();
  // The accept thread has ended by now, so no client can be added during this walk.
  for (const std::unique_ptr<Client>& client : mClients) {
    if (client->thread.joinable()) client->thread.join();
  }
  mClients.clear();
}

// Runs on the accept thread at each new connection, so an ended session stays in the list until
// the next client arrives or join() runs. The join is brief, because done is the last thing a
// session thread sets.
void ProgramServer::reap() {
  for (auto it = mClients.begin(); it != mClients.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = mClients.erase(it);
    } else {
      ++it;
    }
  }
}

void ProgramServer::acceptLoop() {
  // Ends when accept() sees the stop event.
  for (;;) {
    ClientEnd connection = mListener->accept(mStop);
    if (!connection.valid()) return;
    reap();
    auto client = std::make_unique<Client>();
    // The thread keeps this plain pointer. It stays good when mClients grows, because only the
    // unique_ptr moves, and a Client is erased only after its thread is joined.
    Client* own = client.get();
    // With faultyConnections at 2, connections 0 and 1 are faulty and later ones are not; when it
    // is unset, all are.
    const bool faulty = !mSettings.faultyConnections || mAccepted < *mSettings.faultyConnections;
    ++mAccepted;
    try {
      client->thread = std::thread([this, own, faulty, fd = std::move(connection)]() mutable {
        ClientSession(mSettings, std::move(fd), mStop, mLines, faulty).run();
        own->done = true;
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "ortolan-agent: no thread for a client of %s: %s\n", mSettings.displayName.c_str(),
                   e.what());
      // The Client without a thread is dropped here, so reap() never meets it, and the server goes
      // on accepting.
      continue;
    }
    mClients.push_back(std::move(client));
  }
}

}  // namespace agent
}  // namespace tools
