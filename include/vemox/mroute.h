// Multicast routing as the rest of the IPv4 stack starts it.
#pragma once

// Sets up the multicast routing tables and their files.
void ip_mr_init();
