#pragma once
// Where this build put the programs the tests start, as the programs see
// them (under Wine, a Windows path). Kept out of the compile commands so
// that objects of one clone serve another from a compiler cache; only the
// generated TestPaths.cpp names the build directory.

namespace testpaths {

// The test programs' helper executables.
extern const char kHelperDir[];
// ortolan-agent, ortolan-master, ortolan-host.
extern const char kToolsDir[];
// The plug-in module itself.
extern const char kPluginPath[];

}  // namespace testpaths
