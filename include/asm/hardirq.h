// Interrupt context of the running processor.
#pragma once

// Non-zero inside an interrupt handler or a bottom half (the processor's
// interrupt count plus bottom-half count).
int in_interrupt();
