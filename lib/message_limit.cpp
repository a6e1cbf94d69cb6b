// Counting and limiting repeated messages by kind (see message_limit.h).
#include <vemox/message_limit.h>

namespace {

void report_kind(message_kind& kind, message_report_fn report, void* owner)
{
    if (kind.suppressed)
        report(owner, &kind);
    kind.suppressed = 0;
}

}  // namespace

bool message_allowed(message_kind* kinds, int count, const char* what, u32 detail, long now,
                     message_report_fn report, void* owner)
{
    message_kind* kind = nullptr;
    for (int i = 0; i < count && !kind; i++) {
        if (kinds[i].what == what && kinds[i].detail == detail)
            kind = &kinds[i];
    }
    if (!kind) {
        // A free slot, else the one whose window is the oldest.
        kind = &kinds[0];
        for (int i = 0; i < count; i++) {
            if (!kinds[i].what) {
                kind = &kinds[i];
                break;
            }
            if (kinds[i].window_start < kind->window_start)
                kind = &kinds[i];
        }
        if (kind->what)
            report_kind(*kind, report, owner);
        *kind = {what, detail, now, 0, 0};
    }
    if (now - kind->window_start >= MESSAGE_WINDOW || now < kind->window_start) {
        report_kind(*kind, report, owner);
        kind->window_start = now;
        kind->printed = 0;
    }
    if (kind->printed < MESSAGE_BURST) {
        kind->printed++;
        return true;
    }
    kind->suppressed++;
    return false;
}

void message_kinds_report(message_kind* kinds, int count, message_report_fn report, void* owner)
{
    for (int i = 0; i < count; i++)
        report_kind(kinds[i], report, owner);
}
