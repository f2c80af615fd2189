/*
 * Runs a child process on Windows with its standard input and output on anonymous pipes and its
 * standard error appended to a file. osStart creates the pipes, launches the program and leaves
 * the parent's two pipe ends and the process handle in Os. Reading, writing and waiting then work
 * on those handles, so they need a successful start first. Once osWait has seen the exit it also
 * closes the input end, which makes later writes fail cleanly.
 */
#include "support/ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace testhost {

// Owned by ChildProcess::Os, so not in the anonymous namespace.
class Handle {
 public:
  Handle() = default;
  // CreateFile reports failure as INVALID_HANDLE_VALUE, other calls as null; folding both into
  // null leaves valid() one value to test.
  explicit Handle(HANDLE h) : mHandle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the handle held so far before taking over the other's, and empties the other so that
  // its destructor does not close the same handle twice.
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      mHandle = other.mHandle;
      other.mHandle = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return mHandle; }
  bool valid() const { return mHandle != nullptr; }
  void reset() {
    if (mHandle != nullptr) CloseHandle(mHandle);
    mHandle = nullptr;
  }

 private:
  HANDLE mHandle = nullptr;
};

namespace {

// Handles are made inheritable only for the moment of one CreateProcess, so
// that a child started at the same time from another thread does not keep
// this child's pipe ends open (its reader would never see the end).
std::mutex gInheritLock;

std::string lastError(const std::string& what) { return what + ": error " + std::to_string(GetLastError()); }

// One argument as the C runtime's command-line parser reads it back.
std::string quote(const std::string& arg) {
  // An argument without blanks or quotes goes through bare, even with backslashes in it. An empty
  // one must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes count as escapes only in front of a quote, so their run is doubled and one
      // more escapes the quote itself: f\"g has a run of 1 and becomes "f\\\"g" with 3
      // backslashes.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// This process's environment with env's entries in place of the same
// names (which Windows compares without case), as a CreateProcess block.
std::string environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> overrides;
  // Keyed by the upper-case name but storing the entry as the caller spelled it, so Path replaces
  // an inherited PATH and keeps its own spelling.
  for (const auto& [key, value] : env) overrides[upper(key)] = key + "=" + value;
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* e = strings; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    const std::string entry = e;
    // Entries such as "=C:=C:\" name no variable a test sets.
    const size_t equals = entry.find('=', 1);
    if (overrides.count(upper(entry.substr(0, equals))) == 0) block += entry + '\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  for (const auto& [key, entry] : overrides) block += entry + '\0';
  // The block ends with a NUL of its own after the one that closes the last entry.
  block += '\0';
  return block;
}

}  // namespace

struct ChildProcess::Os {
  Handle process;
  DWORD pid = 0;
  Handle output;  // read end of its standard output; reader thread only
  Handle input;   // write end of its standard input; test thread only
};

void ChildProcess::OsDeleter::operator()(Os* os) const { delete os; }

bool ChildProcess::started() const { return mOs && mOs->process.valid(); }

uint32_t ChildProcess::pid() const { return started() ? mOs->pid : 0; }

bool ChildProcess::osStart(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderrPath) {
  // Os exists from here on even if the start fails, so started() tests the process handle as well
  // as the pointer.
  mOs.reset(new Os);
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    mStartError = lastError("CreatePipe");
    return false;
  }
  // The owners close the pipe ends on every return path. On success the child's ends, outWrite and
  // inRead, are still closed here; an open outWrite in this process would keep osRead from ever
  // seeing the end of the output.
  Handle outReadOwner(outRead), outWriteOwner(outWrite);
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) {
    mStartError = lastError("CreatePipe");
    return false;
  }
  Handle inReadOwner(inRead), inWriteOwner(inWrite);
  // FILE_APPEND_DATA adds to what the file already holds, and OPEN_ALWAYS creates it if needed.
  // With an empty path the child's errors go to the NUL device.
  Handle errorFile(CreateFileA(stderrPath.empty() ? "NUL" : stderrPath.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!errorFile.valid()) {
    mStartError = lastError("CreateFile " + stderrPath);
    return false;
  }

  std::string commandLine;
  for (const std::string& a : argv) commandLine += (commandLine.empty() ? "" : " ") + quote(a);
  std::string environment = environmentBlock(env);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errorFile.get();
  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  {
    std::lock_guard<std::mutex> hold(gInheritLock);
    const HANDLE inherited[] = {inRead, outWrite, errorFile.get()};
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    created = CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             environment.data(), nullptr, &startup, &info);
    // Taken before the loop below, whose calls could overwrite the thread's last error.
    if (!created) mStartError = lastError("CreateProcess " + argv[0]);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (!created) return false;
  // Closing the handle does not end the child's main thread; it is just not needed here.
  CloseHandle(info.hThread);
  mOs->process = Handle(info.hProcess);
  mOs->pid = info.dwProcessId;
  mOs->output = std::move(outReadOwner);
  mOs->input = std::move(inWriteOwner);
  return true;
}

// Returns the number of bytes read, -1 when nothing has arrived yet, and 0 at the end of the
// output or on an error. The -1 comes after a 20 ms sleep, so a caller that loops on it does not
// spin.
long ChildProcess::osRead(char* buffer, size_t size) {
  // Anonymous pipes have no overlapped reads: look before blocking.
  DWORD available = 0;
  if (!PeekNamedPipe(mOs->output.get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
  if (available == 0) {
    Sleep(20);
    return -1;
  }
  DWORD n = 0;
  // Asking for no more than is already there keeps ReadFile from blocking: with size 4096 and 10
  // bytes available it reads 10.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, available));
  if (!ReadFile(mOs->output.get(), buffer, want, &n, nullptr)) return 0;
  return static_cast<long>(n);
}

void ChildProcess::osCloseOutput() { mOs->output.reset(); }

bool ChildProcess::write(const std::string& text) {
  if (!started() || !mOs->input.valid()) return false;
  size_t sent = 0;
  // Goes on after a partial write until all of the text is sent; an empty text succeeds without a
  // call.
  while (sent < text.size()) {
    DWORD n = 0;
    if (!WriteFile(mOs->input.get(), text.data() + sent, static_cast<DWORD>(text.size() - sent), &n, nullptr) ||
        n == 0) {
      return false;
    }
    sent += n;
  }
  return true;
}

void ChildProcess::closeInput() {
  if (mOs) mOs->input.reset();
}

std::optional<int> ChildProcess::osWait(Clock::duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A negative timeout becomes 0, a mere check, rather than wrapping to a huge DWORD.
  if (WaitForSingleObject(mOs->process.get(), static_cast<DWORD>(std::max<long long>(ms, 0))) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(mOs->process.get(), &code)) return std::nullopt;
  closeInput();
  return static_cast<int>(code);
}

void ChildProcess::osKill() { TerminateProcess(mOs->process.get(), kKilledStatus); }

}  // namespace testhost
