// Forced into the driver's sources for the test build with the board's
// model inside: the driver's port accesses and its interrupt line go to the
// model, everything else to the kernel. Never part of the delivered module.
#pragma once
#include <asm/io.h>
#include <vemox/interrupt.h>

extern "C" {
u8 elnic_board_inb(u16 port);
void elnic_board_outb(u8 value, u16 port);
void elnic_board_outw(u16 value, u16 port);
int elnic_board_request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id);
void elnic_board_free_irq(unsigned int irq, void* dev_id);
}

// Function-like, so that only calls are redirected: the imports list still
// names the kernel's own functions.
#define inb(...) elnic_board_inb(__VA_ARGS__)
#define outb(...) elnic_board_outb(__VA_ARGS__)
#define outw(...) elnic_board_outw(__VA_ARGS__)
#define request_irq(...) elnic_board_request_irq(__VA_ARGS__)
#define free_irq(...) elnic_board_free_irq(__VA_ARGS__)
