// Sends a signal to processes: kill [-SIGNAL] PID..., SIGNAL a number or a
// name (TERM by default); a negative PID names a process group (after the
// signal, or after "--": a lone "-9" is a signal without a process).
#include "kill_command.h"

int main(int argc, char** argv, char**)
{
    return kill_command(argc, argv, nullptr);
}
