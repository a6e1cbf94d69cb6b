// Calibrated busy-wait delays (defined with the user-access and checksum
// routines). Delays with a constant microsecond count multiply at the call
// site by 0x10c6 (2^32 / 10^6) and call __const_udelay directly.
#pragma once

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void udelay(unsigned long usecs);
