// The terminal core. At this stage the early console start-up only brings
// up the serial console, so that kernel messages reach the serial port.
#include <vemox/init_entries.h>
#include <vemox/console.h>

unsigned long console_init(unsigned long kmem_start, unsigned long)
{
    return serial_console_init(kmem_start);
}
