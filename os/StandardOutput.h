#pragma once
// Lines the module writes to the process's standard output, which belongs
// to the host: whatever is behind descriptor 1 (a pipe nobody reads, a
// closed pipe, a stuck terminal) must never stop or kill a thread of the
// module.
//
// Thread-safe.

#include <cstddef>
#include <cstdint>

namespace os {

// Writes the whole of `data` to descriptor 1 now or not at all, never
// waiting and never changing the descriptor's file status flags (the host
// owns them): a socket gets a non-blocking send without the broken-pipe
// signal; anything else is written only when a zero-time poll finds it
// writable and open at the far end. False, and the line counted as dropped,
// when it could not be written whole. A line the far end takes only in part
// is cut and counted too. On Windows "now" is the hand-over to the module's
// one writer thread, which alone may wait on the output: true when the line
// was queued whole, false when the queue is full (the output is stuck) or
// there is no standard output; a queued line the output refuses or cuts is
// counted by the writer.
//
// `data` is ASCII or UTF-8 text. POSIX systems get its bytes. On Windows a
// console gets it through WriteConsoleW, which shows it right whatever the
// console's code page; a file or a pipe gets its GBK bytes (code page 936),
// the encoding of the module's texts.
bool writeStandardOutputNow(const char* data, size_t size);

// Waits up to timeoutMs until every line writeStandardOutputNow() took has
// been written or dropped; true when none is left. At once on POSIX
// systems, where the write happens in the call.
bool waitStandardOutputWritten(uint32_t timeoutMs);

// Lines writeStandardOutputNow() dropped in this process so far.
uint64_t droppedStandardOutputLines();

// Blocks SIGPIPE on the calling thread, so that a write to a pipe or socket
// whose reader is gone fails with EPIPE instead of ending the process.
// Run at the start of every thread of the module. No effect on Windows,
// which has no such signal.
void blockBrokenPipeSignal();

}  // namespace os
