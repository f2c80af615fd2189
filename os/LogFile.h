#pragma once
// What the log needs to know about the files it writes to: whether its file
// is still the one its path names (a rotation moves it away), and whether
// standard error is the system journal.

#include <cstdio>

namespace os {

// False when `path` no longer names the file open as `stream`: moved or
// removed. True on Windows, where an open log file cannot be moved.
bool isSameFile(std::FILE* stream, const char* path);

// True when standard error (output) is the journal's stream: JOURNAL_STREAM
// names its device and inode. Always false on Windows.
bool standardErrorIsJournal();
bool standardOutputIsJournal();

}  // namespace os
