#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "LineOutput.h"
#include "Platform.h"

namespace tools {
namespace agent {

// One program served: its presence file, its socket, a thread that accepts
// clients and a session thread per client.
//
// mSettings, mPresence and mListener are constant after open(). mClients
// belongs to the accept thread while it runs and to join() after it.
class ProgramServer {
 public:
  // Takes the program's presence file in directory, then listens at its
  // socket there (on Windows: creates its presence event, then its pipe in
  // the pipe directory "\\.\Pipe"). The presence comes first: it is what
  // keeps a second agent of the program from touching either. Null, with the
  // reason in *error, when either cannot be had.
  static std::unique_ptr<ProgramServer> open(SessionSettings settings, const std::string& directory,
                                             StopEvent& stop, LineOutput& lines, std::string* error);
  // Once started, sets the stop event (every program ends with it) and
  // joins; then the socket file goes, then the presence file.
  ~ProgramServer();
  ProgramServer(const ProgramServer&) = delete;
  ProgramServer& operator=(const ProgramServer&) = delete;

  // Starts accepting clients.
  void start();
  // Waits for the accept thread and every session; returns once the stop
  // event is set and they have seen it.
  void join();

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  ProgramServer(SessionSettings settings, StopEvent& stop, LineOutput& lines);
  void acceptLoop();
  // Joins the sessions that have ended.
  void reap();

  const SessionSettings mSettings;
  StopEvent& mStop;
  LineOutput& mLines;
  // Declared before the listener, so the presence goes last.
  std::unique_ptr<Presence> mPresence;
  std::unique_ptr<Listener> mListener;
  std::thread mAcceptThread;
  std::vector<std::unique_ptr<Client>> mClients;
  uint64_t mAccepted = 0;  // accept thread only: connections so far
};

}  // namespace agent
}  // namespace tools
