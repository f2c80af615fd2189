#pragma once
// The end of the plug-in's life in a process that is ending as a whole.

namespace Pelvane {
namespace Ortolan {

// For the library's unload notification when the process ends with its
// other threads gone already, the module's own among them: what the module
// holds is then left for the system to reclaim instead of being torn down,
// since the teardown waits for those threads and for locks they may have
// held when they vanished.
void AbandonModuleAtProcessEnd();

}  // namespace Ortolan
}  // namespace Pelvane
