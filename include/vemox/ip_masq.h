// Masquerading as the rest of the IPv4 stack starts it.
#pragma once

// Sets up the masquerading tables, timers and control files.
int ip_masq_init();
