// Counters of the IDE host fakes.
#pragma once

namespace idefake {
extern int timers_added;
extern int irqs_requested;
extern int requests_ended;
extern int requests_failed;
}
