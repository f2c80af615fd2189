#pragma once
// Mutex<boost::mutex>, whose unique lock is the one boost::condition_variable
// waits with.

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/common/Mutex.h"

template <>
struct NativeUniqueLock<boost::mutex> {
  using type = boost::unique_lock<boost::mutex>;
};

using BoostMutex = Mutex<boost::mutex>;
