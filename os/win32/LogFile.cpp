/*
 * Gives fixed answers on Windows, without looking at any file or stream.
 */
#include "os/LogFile.h"

namespace os {

bool isSameFile(std::FILE*, const char*) { return true; }

bool standardErrorIsJournal() { return false; }

bool standardOutputIsJournal() { return false; }

}  // namespace os
