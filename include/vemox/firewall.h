// The firewall chain registry as the network start-up sees it.
#pragma once

// Sets the default policies; run once by sock_init.
void fwchain_init();
