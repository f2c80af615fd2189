#include "os/StandardOutput.h"

#include <windows.h>

#include <atomic>

namespace os {
namespace {

std::atomic<uint64_t> gDroppedLines{0};

bool dropped() {
  gDroppedLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The pipe facts of FilePipeLocalInformation, as the native API lays them
// out; the import library of the C runtime does not declare them.
struct PipeLocalInformation {
  ULONG namedPipeType;
  ULONG namedPipeConfiguration;
  ULONG maximumInstances;
  ULONG currentInstances;
  ULONG inboundQuota;
  ULONG readDataAvailable;
  ULONG outboundQuota;
  ULONG writeQuotaAvailable;
  ULONG namedPipeState;
  ULONG namedPipeEnd;
};

struct IoStatus {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};

constexpr int kFilePipeLocalInformation = 24;
constexpr ULONG kPipeConnectedState = 3;

using QueryInformationFile = LONG(NTAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);

QueryInformationFile queryInformationFile() {
  static const QueryInformationFile function = [] {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryInformationFile>(
                                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile")));
  }();
  return function;
}

// True when a blocking write of `size` bytes to the pipe would not wait: the
// far end is there and the pipe has room for all of it. That holds unless
// another writer fills the pipe in between. A reader waiting in a read may
// make the room look smaller than it is; the line is then dropped.
bool pipeTakesNow(HANDLE pipe, size_t size) {
  const QueryInformationFile query = queryInformationFile();
  if (query == nullptr) return false;
  PipeLocalInformation info{};
  IoStatus status{};
  if (query(pipe, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) return false;
  return info.namedPipeState == kPipeConnectedState && info.writeQuotaAvailable >= size;
}

}  // namespace

// A file or a character device takes a write at once; a pipe is written
// only when it has room for the whole line, as the handle's blocking mode
// belongs to the host and stays as it is.
bool writeStandardOutputNow(const char* data, size_t size) {
  if (size == 0) return true;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || size > MAXDWORD) return dropped();
  switch (::GetFileType(out)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_CHAR:
      break;
    case FILE_TYPE_PIPE:
      if (!pipeTakesNow(out, size)) return dropped();
      break;
    default:
      return dropped();
  }
  DWORD written = 0;
  if (!::WriteFile(out, data, static_cast<DWORD>(size), &written, nullptr)) return dropped();
  return written == size ? true : dropped();
}

uint64_t droppedStandardOutputLines() { return gDroppedLines.load(std::memory_order_relaxed); }

// A write to a pipe whose reader is gone fails with an error; no signal.
void blockBrokenPipeSignal() {}

}  // namespace os
