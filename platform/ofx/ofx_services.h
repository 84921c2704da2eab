// The host's general service suites: memory, multi-threading and messages to the user.
#ifndef ZELVIK_PLATFORM_OFX_OFX_SERVICES_H
#define ZELVIK_PLATFORM_OFX_OFX_SERVICES_H

#include "platform/ofx/ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Memory -------------------------------------------------------------------------------------
#define kOfxMemorySuite "OfxMemorySuite"

// Allocation and release form a pair: memoryAlloc returns the block through its last argument, and
// memoryFree needs only that pointer, not the handle given at allocation. Blocks from here should
// go back through memoryFree, not through free or delete.
typedef struct OfxMemorySuiteV1 {
  OfxStatus (*memoryAlloc)(void* handle, size_t nBytes, void** allocatedData);
  OfxStatus (*memoryFree)(void* allocatedData);
} OfxMemorySuiteV1;

// ---- Multi-threading ----------------------------------------------------------------------------
#define kOfxMultiThreadSuite "OfxMultiThreadSuite"

typedef struct OfxMutex* OfxMutexHandle;
// Names a function type, not a pointer to one. As the parameter of multiThread it turns into a
// pointer by itself, but a variable that stores such a function has to be declared with a star.
typedef void(OfxThreadFunctionV1)(unsigned int threadIndex, unsigned int threadMax,
                                  void* customArg);

typedef struct OfxMultiThreadSuiteV1 {
  OfxStatus (*multiThread)(OfxThreadFunctionV1 func, unsigned int nThreads, void* customArg);
  OfxStatus (*multiThreadNumCPUs)(unsigned int* nCPUs);
  OfxStatus (*multiThreadIndex)(unsigned int* threadIndex);
  // Returns the answer itself as an int, unlike the other members, which return a status.
  // Comparing it with kOfxStatOK, which is 0, would read "no" as success.
  int (*multiThreadIsSpawnedThread)(void);
  // Takes the address of a handle because it writes the new mutex there; the four functions below
  // take the handle by value.
  OfxStatus (*mutexCreate)(OfxMutexHandle* mutex, int lockCount);
  OfxStatus (*mutexDestroy)(const OfxMutexHandle mutex);
  OfxStatus (*mutexLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexUnLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexTryLock)(const OfxMutexHandle mutex);
} OfxMultiThreadSuiteV1;

// ---- Messages -----------------------------------------------------------------------------------
#define kOfxMessageSuite "OfxMessageSuite"

#define kOfxMessageFatal "OfxMessageFatal"
#define kOfxMessageError "OfxMessageError"
#define kOfxMessageWarning "OfxMessageWarning"
#define kOfxMessageMessage "OfxMessageMessage"
#define kOfxMessageLog "OfxMessageLog"
#define kOfxMessageQuestion "OfxMessageQuestion"

typedef struct OfxMessageSuiteV1 {
  OfxStatus (*message)(void* handle, const char* messageType, const char* messageId,
                       const char* format, ...);
} OfxMessageSuiteV1;

// Version 2 keeps version 1's member first and adds persistent messages.
typedef struct OfxMessageSuiteV2 {
  // Same signature and same place as in version 1, so code that knows only the first member finds
  // it at offset 0 in either record.
  OfxStatus (*message)(void* handle, const char* messageType, const char* messageId,
                       const char* format, ...);
  OfxStatus (*setPersistentMessage)(void* handle, const char* messageType, const char* messageId,
                                    const char* format, ...);
  OfxStatus (*clearPersistentMessage)(void* handle);
} OfxMessageSuiteV2;

// ---- Suites other hosts add ---------------------------------------------------------------------
// Asked for by name only; its members are not used here.
#define kNukeOfxCameraSuite "NukeOfxCameraSuite"

#ifdef __cplusplus
}
#endif

#endif
