#include "card_fakes.h"
#include <cstring>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/vmalloc.h>
#include <asm/delay.h>
#include <uapi/errno.h>

namespace cardfake {
u8 isa[ISA_END - ISA_START];
std::vector<region> regions;
std::vector<irq_line> irqs;
std::set<unsigned> busy_irqs;
std::vector<unsigned> irq_requests;
unsigned long delay_us;

void reset()
{
    memset(isa, 0xff, sizeof(isa));  // nothing answers in an empty hole
    regions.clear();
    irqs.clear();
    busy_irqs.clear();
    irq_requests.clear();
    delay_us = 0;
}
}  // namespace cardfake

using namespace cardfake;

void* __ioremap(unsigned long phys, unsigned long size, unsigned long)
{
    if (phys < ISA_START || phys + size > ISA_END)
        return nullptr;
    return isa_at(u32(phys));
}
void iounmap(void*) {}

int check_region(unsigned long from, unsigned long extent)
{
    for (auto& r : regions)
        if (from < r.start + r.num && r.start < from + extent)
            return -EBUSY;
    return 0;
}
void request_region(unsigned long from, unsigned long extent, const char* name)
{
    if (check_region(from, extent) == 0)
        regions.push_back({from, extent, name});
}
void release_region(unsigned long from, unsigned long extent)
{
    for (auto it = regions.begin(); it != regions.end(); ++it)
        if (it->start == from && it->num == extent) {
            regions.erase(it);
            return;
        }
}

int request_irq(unsigned int irq, irq_handler_t, unsigned long, const char* name, void* dev_id)
{
    irq_requests.push_back(irq);
    if (busy_irqs.count(irq))
        return -EBUSY;
    for (auto& l : irqs)
        if (l.irq == irq)
            return -EBUSY;
    irqs.push_back({irq, name, dev_id});
    return 0;
}
void free_irq(unsigned int irq, void* dev_id)
{
    for (auto it = irqs.begin(); it != irqs.end(); ++it)
        if (it->irq == irq && it->dev_id == dev_id) {
            irqs.erase(it);
            return;
        }
}

void udelay(unsigned long usecs) { delay_us += usecs; }
