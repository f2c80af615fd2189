#include "platform/common/Lock.h"

CLock::CLock() = default;

CLock::~CLock() = default;

void CLock::lock() { mMutex.lock(); }

void CLock::unlock() { mMutex.unlock(); }
