// The big kernel lock, recursive through the holder's lock depth.
#pragma once

void lock_kernel();
void unlock_kernel();
