// Restart of the machine and the chains told about it.
#pragma once
#include <vemox/notifier.h>

// Restarts the machine; cmd is the restart command text or null.
void machine_restart(char* cmd);
