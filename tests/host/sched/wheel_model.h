// A naive model of the timer wheel: random adds, modifications and
// deletions against the real wheel, tick by tick.
#pragma once
#include <map>
#include <random>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include <vemox/timer.h>

namespace wheel_model {

// The wheel has one global state that only moves forward from 0, as in the
// kernel: every test continues from where the previous one left jiffies.
// Runs the processing of the current tick, then advances to the next.
inline void process_tick()
{
    timer_bh();
    jiffies = jiffies + 1;
}

struct model_timer {
    timer_list t;
    int id;
    bool armed = false;
    unsigned long due = 0;  // processing tick at which it must run
};

inline std::vector<int> fired_now;

inline void record_fire(unsigned long data) { fired_now.push_back((int)data); }

// Where the model says a timer armed now for `expires` must run: at its
// expiry, or at the next processing when it is already due.
inline unsigned long due_tick(unsigned long expires)
{
    unsigned long now = jiffies;
    return (long)(expires - now) < 0 ? now : expires;
}

// Random delays spread over every level of the wheel, plus some in the past.
inline unsigned long random_delay(std::mt19937& rng, unsigned long max_bits)
{
    int bits = std::uniform_int_distribution<int>(0, (int)max_bits)(rng);
    unsigned long d = bits ? (rng() & ((bits >= 32 ? 0xffffffffu : (1u << bits)) - 1)) : 0;
    if (rng() % 16 == 0)
        d = -(unsigned long)(rng() % 300);  // already due
    return d;
}

// Random adds, modifications and deletions each tick, and every timer that
// runs is armed again with a new delay; the timers that run at each tick
// must be exactly those the model says are due.
inline void run_model(unsigned long ticks, int ntimers, unsigned long max_bits, int ops_per_tick,
               unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<model_timer> timers(ntimers);
    std::multimap<unsigned long, int> due;  // model: tick → ids
    auto arm = [&](model_timer& m, bool modify) {
        unsigned long expires = jiffies + random_delay(rng, max_bits);
        if (modify) {
            mod_timer(&m.t, expires);
        } else {
            m.t.expires = expires;
            add_timer(&m.t);
        }
        m.armed = true;
        m.due = due_tick(expires);
        due.emplace(m.due, m.id);
    };
    auto unschedule = [&](model_timer& m) {
        auto range = due.equal_range(m.due);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == m.id) {
                due.erase(it);
                break;
            }
        m.armed = false;
    };
    for (int i = 0; i < ntimers; i++) {
        init_timer(&timers[i].t);
        timers[i].id = i;
        timers[i].t.function = record_fire;
        timers[i].t.data = i;
        arm(timers[i], false);
    }
    for (unsigned long n = 0; n < ticks; n++) {
        for (int op = 0; op < ops_per_tick; op++) {
            model_timer& m = timers[rng() % ntimers];
            switch (rng() % 3) {
            case 0:  // add (only when not pending)
                if (!m.armed)
                    arm(m, false);
                break;
            case 1:  // modify, pending or not
                if (m.armed)
                    unschedule(m);
                arm(m, true);
                break;
            case 2: {  // delete
                int was = del_timer(&m.t);
                ASSERT_EQ(was, m.armed ? 1 : 0);
                if (m.armed)
                    unschedule(m);
                break;
            }
            }
        }
        unsigned long now = jiffies;
        fired_now.clear();
        run_timer_list();
        jiffies = jiffies + 1;
        bool model_due = !due.empty() && due.begin()->first == now;
        if (fired_now.empty() && !model_due)
            continue;
        std::multiset<int> got(fired_now.begin(), fired_now.end());
        std::multiset<int> want;
        auto range = due.equal_range(now);
        for (auto it = range.first; it != range.second; ++it) {
            want.insert(it->second);
            timers[it->second].armed = false;
        }
        due.erase(range.first, range.second);
        ASSERT_EQ(got, want) << "at tick " << now;
        for (int id : got) {
            ASSERT_FALSE(timer_pending(&timers[id].t));
            arm(timers[id], false);
        }
    }
    for (auto& m : timers)
        del_timer(&m.t);
}

}  // namespace wheel_model
