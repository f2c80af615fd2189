/*
 * Goes through CLock's own lock() and unlock(), so HeldLocks counts each guard.
 */
#include "platform/common/AutoLock.h"

CAutoLock::CAutoLock(CLock* lock) : mLock(lock) { mLock->lock(); }

CAutoLock::~CAutoLock() { mLock->unlock(); }
