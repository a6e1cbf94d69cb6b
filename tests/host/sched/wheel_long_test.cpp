// The timer wheel against a naive model past the first cascade of the top
// level: every level starts at 0 with jiffies, so reaching it takes 2^26
// ticks.
#include "wheel_model.h"

namespace {
using namespace wheel_model;

TEST(TimerWheel, LongTimersCascadeThroughAllLevels)
{
    // Timers up to 2^28 ticks ahead, re-armed as they run.
    run_model((1u << 26) + (1u << 21), 200, 28, 0, 2);
}
}  // namespace
