/*
 * Answers by a trial bind, so another socket may take the port afterwards.
 */
#include "platform/common/UdpPort.h"

#include "os/UdpSocketProbe.h"

bool isUdpPortFree(uint16_t port) { return os::canBindUdpPortOnAllAddresses(port); }
