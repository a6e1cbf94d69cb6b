// Forced into the software SCSI adapter's sources when it is built as a
// module: what they take from the kernel, bound to the versioned names of
// the image the module is built for.
#pragma once
#include <vemox/blkdev.h>
#include <vemox/fork.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/scsi.h>
#include <vemox/smp_lock.h>
#include <asm/semaphore.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(sprintf);
VERSIONED(simple_strtoul);
VERSIONED(kernel_thread);
VERSIONED(daemonize);
// The slow paths of the inline semaphore operations.
VERSIONED(__down);
VERSIONED(__up);
VERSIONED(io_request_lock);
#if CONFIG_SMP
VERSIONED(kernel_flag);
#endif
VERSIONED(scsi_register);
VERSIONED(scsi_register_module);
VERSIONED(scsi_unregister_module);
VERSIONED(scsi_command_size);
