// STARTUP(call) marks a start-up step. The self-test image reports each
// step as it begins (tests/kernel/startup_trace.cpp); in the delivered
// images it is the call alone.
#pragma once

#if CONFIG_SELFTEST
void startup_trace(const char* call);
#define STARTUP(call) (startup_trace(#call), call)
#else
#define STARTUP(call) (call)
#endif
