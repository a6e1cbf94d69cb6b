// Walking a notifier chain.
#include <vemox/notifier.h>

int notifier_call_chain(notifier_block** list, unsigned long val, void* v)
{
    int ret = NOTIFY_DONE;
    for (notifier_block* nb = *list; nb;) {
        notifier_block* next = nb->next;  // the callback may unlink its entry
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
    return ret;
}
