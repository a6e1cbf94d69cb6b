// What the loop device's ioctl side and its request side share.
#pragma once
#include <vemox/loop.h>

// The request function of major 7; entered with interrupts off.
void do_lo_request();
// Starts the "loopd" thread that runs the second pass of reads.
void loop_start_loopd();
// Called with interrupts off and lo_sem held: sleeps until no read waits
// for its second pass, letting both go meanwhile.
void loop_wait_second_passes(loop_device* lo);
