// Destination-cache entries as the network core holds them: buffers and
// sockets keep one use of the entry they point to.
#pragma once

struct dst;

// Takes one more use of the entry (locked increment); null is ignored.
void dst_hold(dst* d);
// Drops one use (locked decrement); null is ignored.
void dst_release(dst* d);
