// The port range across real processes: this test program starts itself as
// the other process, which draws one port and reports it on its standard
// output before any test runs.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/ports/PortRange.h"
#include "support/TestPaths.h"

namespace {

using Pelvane::Ortolan::PortRange;

// Its value is the mode for drawInChild(); when it is not set, the program runs its tests as
// usual.
constexpr const char kChildVariable[] = "ORTOLAN_PORT_CHILD";
constexpr DWORD kChildTimeoutMs = 60000;

using GetFreeUDPPortFunction = uint16_t (*)();

// The plug-in's path as the system takes it: under Wine a Unix path is
// reached through drive Z:.
std::string pluginPath() {
  // Only a path that starts with a slash gets the prefix: /out/p.dll becomes Z:/out/p.dll, while
  // one with a drive letter stays as it is.
  const std::string path = testpaths::kPluginPath;
  return path.size() > 0 && path[0] == '/' ? "Z:" + path : path;
}

// Copies the bytes of the pointer instead of casting between unrelated function types. A name the
// module does not export gives null, so callers check before they call.
GetFreeUDPPortFunction exportedFunction(HMODULE module, const char* name) {
  FARPROC address = ::GetProcAddress(module, name);
  GetFreeUDPPortFunction function = nullptr;
  static_assert(sizeof function == sizeof address, "function pointers");
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// Mode "section" draws from this program's own image, with a probe that accepts every port. Any
// other mode loads the plug-in and calls its export, and gives 0 when the library or the function
// is not found.
uint16_t drawInChild(const char* mode) {
  if (std::strcmp(mode, "section") == 0) {
    PortRange range(PortRange::kDefaultBlockName, [](uint16_t) { return true; });
    return range.GetFreeUDPPort();
  }
  HMODULE plugin = ::LoadLibraryA(pluginPath().c_str());
  if (plugin == nullptr) return 0;
  GetFreeUDPPortFunction function = exportedFunction(plugin, "_Z14GetFreeUDPPortv");
  // The call has to come before the library is freed, as the function's code goes with it.
  const uint16_t port = function != nullptr ? function() : 0;
  ::FreeLibrary(plugin);
  return port;
}

// Runs before the tests: a child draws, reports, and ends.
const bool gIsChild = [] {
  // Runs while the globals are initialised, before main(), so a child never gets as far as the
  // test framework.
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) return false;
  std::printf("port %u\n", static_cast<unsigned>(drawInChild(mode)));
  // Standard output is a pipe here and therefore buffered. ExitProcess does not go through exit(),
  // so without the flush the line could be lost.
  std::fflush(stdout);
  ::ExitProcess(0);
  return true;
}();

// Starts this program as a child in `mode` and returns the port it reports,
// or -1.
int portFromChild(const char* mode) {
  // TRUE makes both pipe ends inheritable. The child needs the write end as its output; the read
  // end is taken out again below, so it stays with this process.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  char self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  // The quotes keep a path with spaces together as one argument.
  std::string commandLine = std::string("\"") + self + "\"";
  ::SetEnvironmentVariableA(kChildVariable, mode);
  // GetModuleFileNameA returns 0 on failure and the buffer's size when the path was cut, so only a
  // length between the two is a whole path. The child gets the mode through the null environment
  // argument, which passes on this process's variables, and the variable is removed right after.
  const bool started = length > 0 && length < sizeof self &&
                       ::CreateProcessA(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::SetEnvironmentVariableA(kChildVariable, nullptr);
  ::CloseHandle(writeEnd);
  int port = -1;
  if (started) {
    // A child that hangs is ended after the timeout, so the test fails instead of waiting for
    // good.
    if (::WaitForSingleObject(process.hProcess, kChildTimeoutMs) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, kChildTimeoutMs);
    }
    char output[64] = {};
    DWORD got = 0;
    // This process has closed its write end, so with the child gone the read returns what was
    // written, or fails, instead of waiting. One byte is kept back so that the zeroed buffer stays
    // terminated for sscanf.
    if (::ReadFile(readEnd, output, sizeof output - 1, &got, nullptr)) {
      unsigned value = 0;
      if (std::sscanf(output, "port %u", &value) == 1) port = static_cast<int>(value);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(readEnd);
  return port;
}

TEST(PortRangeProcessWin32, TwoProcessesOfOneImageShareItsSection) {
  ASSERT_FALSE(gIsChild);
  PortRange range(PortRange::kDefaultBlockName, [](uint16_t) { return true; });
  ASSERT_TRUE(range.IsAvailable());
  const uint16_t first = range.GetFreeUDPPort();
  const int child = portFromChild("section");
  const uint16_t last = range.GetFreeUDPPort();
  // The port that follows in the range: 10000 gives 10001, and 19999 gives 10000. Exact values can
  // be expected because both probes accept every port; only the starting point is left open.
  const auto after = [](int port) { return port + 1 < 20000 ? port + 1 : 10000; };
  EXPECT_EQ(child, after(first));
  EXPECT_EQ(last, after(child));
}

class PluginPortExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPlugin = ::LoadLibraryA(pluginPath().c_str());
    // A fatal failure here makes the framework skip the test body but still run TearDown(), hence
    // the null check there.
    ASSERT_NE(nullptr, mPlugin) << pluginPath() << " error " << ::GetLastError();
  }
  void TearDown() override {
    if (mPlugin != nullptr) ::FreeLibrary(mPlugin);
  }

  HMODULE mPlugin = nullptr;
};

TEST_F(PluginPortExportTest, BothNamesLeadToOneFunctionThatHandsOutPortsOfTheRange) {
  GetFreeUDPPortFunction gnu = exportedFunction(mPlugin, "_Z14GetFreeUDPPortv");
  GetFreeUDPPortFunction other = exportedFunction(mPlugin, "?GetFreeUDPPort@@YAGXZ");
  ASSERT_NE(nullptr, gnu);
  // The names are the GCC and the MSVC mangling of one signature. Equal addresses show that
  // callers built with either compiler reach the same function, and so the same counter.
  EXPECT_EQ(gnu, other);
  const uint16_t port = gnu();
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, 20000);
}

TEST_F(PluginPortExportTest, ThePluginCarriesASharedWritableSection) {
  // A module handle is the address the image is mapped at, so the headers can be read in memory:
  // from the DOS header to the NT headers, then the section table.
  const auto* base = reinterpret_cast<const uint8_t*>(mPlugin);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const IMAGE_SECTION_HEADER* shared = nullptr;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // The name field has 8 bytes and no terminator when full. Comparing all 8 takes in the zero
    // after ".shared", so a longer name does not match.
    if (std::strncmp(reinterpret_cast<const char*>(section->Name), ".shared", 8) == 0) shared = section;
  }
  ASSERT_NE(nullptr, shared);
  // Without the shared flag each process would write to its own copy of the page, and without the
  // write flag no draw could store the counter.
  EXPECT_TRUE(shared->Characteristics & IMAGE_SCN_MEM_SHARED);
  EXPECT_TRUE(shared->Characteristics & IMAGE_SCN_MEM_WRITE);
}

// Ports may be busy on the machine, so only the order is fixed: the child
// draws after this process's first port and before its next one.
TEST_F(PluginPortExportTest, TwoProcessesDrawFromOneCounter) {
  GetFreeUDPPortFunction function = exportedFunction(mPlugin, "_Z14GetFreeUDPPortv");
  ASSERT_NE(nullptr, function);
  const uint16_t first = function();
  const int child = portFromChild("plugin");
  const uint16_t last = function();
  // A draw that passes 19999 goes on at 10000, and the later port would then be the smaller one. A
  // child that failed reports 0 or -1, which the next check catches.
  ASSERT_LT(first, 19000) << "too near the wrap for an order";
  EXPECT_GT(child, first);
  EXPECT_GT(last, child);
}

}  // namespace
