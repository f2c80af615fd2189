#pragma once
// An agent shows that it serves a program by holding a write lock on a file
// of an agreed name for as long as it serves. The lock belongs to the
// agent's open file description, so it goes when the agent goes, however it
// ends; a file left behind by a killed agent no longer counts.

#include <string>

namespace os {

// True when path names a regular file, not a symbolic link, whose owner is
// trusted (isTrustedUid), that nobody but its owner may write, and on which
// some open file description holds a write lock now. Read locks do not
// count: anyone who may read the file can take one. Never blocks, whatever
// kind of file is there. On Windows: true when an event of that name exists
// now: it opens for SYNCHRONIZE, or its DACL refuses even that; the handle
// is closed again at once.
bool presenceHeld(const std::string& path);

}  // namespace os
