#pragma once
// The agent's system parts: each system's folder (posix/, win32/) has its own
// AgentSystem.h, which the build finds on the agent's include path for the
// system it builds for. Both offer the same classes: StopEvent, Listener,
// Connection, SignalWaiter, and the names ClientEnd and Presence; Clock.h
// gives monotonicNs().

#include "AgentSystem.h"
#include "Clock.h"
