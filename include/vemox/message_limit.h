// Rate limits for messages that one fault can repeat without end: a damaged
// volume failing the same check for every block, a drive failing every
// read and every retry. Each kind of message is printed at most
// MESSAGE_BURST times in MESSAGE_WINDOW seconds; the rest are counted, and
// their number goes to the owner's report function when the window ends,
// when the kind's slot is taken for another kind, or when the owner asks
// (message_kinds_report). The owner keeps a small table of kinds and
// serialises the calls on it.
#pragma once
#include <vemox/types.h>

struct message_kind {
    const char* what;    // the message's text or name; null: slot free
    u32 detail;          // tells apart kinds of one text (status bytes, device)
    long window_start;   // seconds
    u32 printed;
    u32 suppressed;
};

constexpr u32 MESSAGE_BURST = 5;
constexpr long MESSAGE_WINDOW = 60;

// Prints that kind->suppressed messages of the kind were left out; called
// only when some were.
using message_report_fn = void (*)(void* owner, const message_kind* kind);

// True when one more message of the kind (what, detail) may be printed at
// now (seconds); false when it is to be left out, and then counted.
bool message_allowed(message_kind* kinds, int count, const char* what, u32 detail, long now,
                     message_report_fn report, void* owner);
// Reports every kind's count of left-out messages and clears it.
void message_kinds_report(message_kind* kinds, int count, message_report_fn report, void* owner);
