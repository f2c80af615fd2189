// The library's entry-point notification.
//
// A thread cannot end while another thread holds the loader lock, and the
// unload notification runs under it: the module's threads (the log's
// writer, the channels', the receivers') could never be joined there. So the
// module stays loaded until its process ends: at load it pins itself, and
// FreeLibrary leaves it in place. At process end the system has ended every
// other thread before the notification, so nothing is joined then either.

#include <windows.h>

#include "plugin/ModuleEnd.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    // The module's static objects are built by now; failing to pin would
    // leave an unload that hangs, so refuse the load instead.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCSTR>(&DllMain), &self)) {
      return FALSE;
    }
  } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    Pelvane::Ortolan::AbandonModuleAtProcessEnd();
  }
  return TRUE;
}
