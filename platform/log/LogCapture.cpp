/*
 * Ties a receiver's registration with LogState to an object's lifetime.
 */
#include "platform/log/LogCapture.h"

#include "platform/log/LogState.h"

LogCapture::LogCapture(Receiver receiver) : mReceiver(std::move(receiver)) {
  mInstalled = log_writer::LogState::addCapture(this);
}

LogCapture::~LogCapture() {
  if (mInstalled) {
    // Waits for deliveries in progress, which hold mMutex shared.
    log_writer::LogState::removeCapture(this);
  }
}
