// The timer wheel against a naive model: many timers with churn over the
// lower levels, and sparse long timers.
#include "wheel_model.h"

namespace {
using namespace wheel_model;

TEST(TimerWheel, MatchesNaiveModelWithChurnOverManyTicks)
{
    // Dense use of the lower three levels, with cascades of levels 2 and 3.
    run_model(1u << 19, 3000, 22, 4, 1);
}

TEST(TimerWheel, SparseLongTimersAfterCascades)
{
    run_model(1u << 20, 500, 30, 1, 3);
}
}  // namespace
