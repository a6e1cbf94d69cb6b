// Kernel fakes the frame-buffer tests share: the current task and the boot
// processor's data. What printk printed is in fake::messages.
#pragma once
#include "../../fakes/klog.h"
