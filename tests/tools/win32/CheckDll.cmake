# What the built ortolan.dll offers a Windows host, read from the file with
# objdump: the export names, the section the port range lives in, the
# imports (none newer than Windows XP / Server 2003, where it must load) and
# the image flags the callback guard's exception frame relies on.
#   cmake -DOBJDUMP=<objdump> -DDLL=<ortolan.dll> -P CheckDll.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${rc}")
endif()
# The names of the export table: "\t[   n] name" lines after its heading.
string(REPLACE ";" "," headers "${headers}")
string(REPLACE "\n" ";" lines "${headers}")
set(names "")
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_table TRUE)
  elseif(in_table AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(in_table)
    set(in_table FALSE)
  endif()
endforeach()
set(failures "")
foreach(expected StartPlugin StopPlugin createReceiver destroyReceiver _Z14GetFreeUDPPortv "?GetFreeUDPPort@@YAGXZ")
  if(NOT expected IN_LIST names)
    list(APPEND failures "export ${expected} is missing")
  endif()
endforeach()

# Functions of the system's libraries that Windows XP and Server 2003 lack.
# The DLL looks up what it uses of them at run time (GetProcAddress), so
# none may stand in its import table, where the loader would refuse the DLL.
# Empty: the toolchain's thread runtime imports GetTickCount64, and the DLL
# answers that import itself (os/win32/TickCount64.cpp).
set(allowed_newer "")
set(newer_than_2003
  # kernel32: slim locks, condition variables, one-time init (Vista)
  InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared ReleaseSRWLockExclusive ReleaseSRWLockShared
  TryAcquireSRWLockExclusive TryAcquireSRWLockShared
  InitializeConditionVariable SleepConditionVariableCS SleepConditionVariableSRW WakeConditionVariable
  WakeAllConditionVariable InitOnceInitialize InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
  InitializeCriticalSectionEx
  # kernel32: I/O, pipes, files, processes (Vista and later)
  CancelIoEx CancelSynchronousIo GetNamedPipeServerProcessId GetNamedPipeClientProcessId
  GetNamedPipeServerSessionId GetNamedPipeClientSessionId GetOverlappedResultEx GetQueuedCompletionStatusEx
  GetFileInformationByHandleEx SetFileInformationByHandle GetFinalPathNameByHandleA GetFinalPathNameByHandleW
  CreateSymbolicLinkA CreateSymbolicLinkW QueryFullProcessImageNameA QueryFullProcessImageNameW
  CreateEventExA CreateEventExW CreateMutexExA CreateMutexExW CreateSemaphoreExA CreateSemaphoreExW
  CreateWaitableTimerExA CreateWaitableTimerExW InitializeProcThreadAttributeList CreateRemoteThreadEx
  # kernel32: time, thread pool, system information, locales (Vista and later)
  GetTickCount64 GetDynamicTimeZoneInformation GetSystemTimePreciseAsFileTime QueryUnbiasedInterruptTime
  CreateThreadpoolWork CreateThreadpoolTimer CreateThreadpoolWait SubmitThreadpoolWork
  GetLogicalProcessorInformationEx GetActiveProcessorCount GetMaximumProcessorCount GetCurrentProcessorNumberEx
  GetErrorMode SetThreadErrorMode GetThreadErrorMode GetProductInfo
  GetLocaleInfoEx LCIDToLocaleName LocaleNameToLCID CompareStringEx LCMapStringEx GetUserDefaultLocaleName
  GetSystemDefaultLocaleName ResolveLocaleName
  WaitOnAddress WakeByAddressSingle WakeByAddressAll
  # kernel32: fiber-local storage (Server 2003 has it, XP does not)
  FlsAlloc FlsFree FlsGetValue FlsSetValue
  # ws2_32 (Vista and later)
  inet_pton inet_ntop InetPtonA InetPtonW InetNtopA InetNtopW WSAPoll
  # advapi32 (Vista and later)
  RegGetValueA RegGetValueW RegDeleteTreeA RegDeleteTreeW RegSetKeyValueA RegSetKeyValueW
  EventRegister EventUnregister EventWrite EventWriteTransfer
)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
string(REPLACE ";" "," headers "${headers}")
string(REPLACE "\n" ";" lines "${headers}")
set(imports "")
set(library "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\tDLL Name: (.+)$")
    set(library "${CMAKE_MATCH_1}")
  elseif(library AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z0-9_@?]+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_1 IN_LIST newer_than_2003 AND NOT CMAKE_MATCH_1 IN_LIST allowed_newer)
      list(APPEND failures "imports ${CMAKE_MATCH_1} from ${library}, which Windows XP / Server 2003 lack")
    endif()
  endif()
endforeach()
if(NOT imports)
  list(APPEND failures "no import table read")
endif()
# The guard around the host's callbacks puts an exception handler of the DLL
# on the thread's chain: the image must not say it has none (NO_SEH, 0x400).
if(headers MATCHES "DllCharacteristics\t+([0-9a-fA-F]+)")
  math(EXPR no_seh "0x${CMAKE_MATCH_1} & 0x400")
  if(NOT no_seh EQUAL 0)
    list(APPEND failures "the image is marked NO_SEH: the callback guard's handler would be refused")
  endif()
else()
  list(APPEND failures "no DllCharacteristics read")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${DLL} failed: ${rc}")
endif()
# The port range's values: one copy for every process that loads the DLL.
if(NOT sections MATCHES "\\.shared[^\n]*\n[^\n]*DATA, SHARED")
  list(APPEND failures "no writable shared data section .shared")
endif()

if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "ortolan.dll:\n  ${failures}\nexports: ${names}\n${sections}")
endif()
message(STATUS "ortolan.dll exports ${names}, has a shared section and imports nothing newer than Server 2003")
