#pragma once
// Only what carries ORTOLAN_API is exported to the host: the module is built
// with hidden visibility, and a Windows DLL exports nothing else anyway.
// A compiler attribute, not a system call: it cannot sit behind os/.
#ifdef _WIN32
#define ORTOLAN_API __declspec(dllexport)
#else
#define ORTOLAN_API __attribute__((visibility("default")))
#endif
