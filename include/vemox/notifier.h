// Notifier chains: ordered lists of callbacks run with an event code and a
// data pointer. A chain is a pointer to its first entry, kept in descending
// priority; entries belong to whoever registered them.
#pragma once

struct notifier_block {
    int (*notifier_call)(notifier_block* self, unsigned long event, void* data);
    notifier_block* next;
    int priority;
};
static_assert(sizeof(notifier_block) == 12);

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;  // ends the walk of the chain

// Calls each entry in chain order with (entry, val, v), stopping after the
// first result whose low 16 bits have NOTIFY_STOP_MASK set. Returns the last
// result, NOTIFY_DONE for an empty chain.
int notifier_call_chain(notifier_block** list, unsigned long val, void* v);
