// The test module: what the module suite loads by hand and what the
// stand-in loader program loads on request. It brings an execution domain
// (personality low byte 0x10) whose call-gate handler answers 0x7e57, a
// character major (120) whose open succeeds, and a file-system type
// ("testfs", served by the /proc file system's superblock reader), a line
// discipline (15) that holds a use of the module while a terminal has it
// (its close sleeps a little), and a binary format for files starting
// 00 00 57 7E, whose programs do nothing: the caller's execve returns 0
// and it goes on. It exports testmod_calls, which the dependent test
// module counts on.
#include <vemox/binfmts.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/personality.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <uapi/errno.h>
#include <asm/ptrace.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(register_exec_domain);
VERSIONED(unregister_exec_domain);
VERSIONED(register_chrdev);
VERSIONED(unregister_chrdev);
VERSIONED(register_filesystem);
VERSIONED(unregister_filesystem);
VERSIONED(get_fs_type);
VERSIONED(tty_register_ldisc);
VERSIONED(register_binfmt);
VERSIONED(unregister_binfmt);
VERSIONED(free_pages);
VERSIONED(schedule_timeout);

// The record the loader put at the start of this image.
extern module vemox_this_module;

extern "C" {
int testmod_calls;
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr unsigned TEST_MAJOR = 120;

void test_lcall7(register_frame* regs)
{
    testmod_calls++;
    regs->eax = 0x7e57;
}

unsigned long test_map[32];

exec_domain test_domain = {
    "testdom", test_lcall7, 0x10, 0x10, test_map, test_map, &vemox_this_module, nullptr,
};

int test_open(inode*, file*)
{
    testmod_calls++;
    return 0;
}

file_operations test_fops = {};

fs_type test_fs = {"testfs", 0, nullptr, nullptr};

constexpr int TEST_LDISC = 15;

int test_ldisc_open(tty_struct*)
{
    testmod_calls++;
    module_take_use(&vemox_this_module);
    return 0;
}

// Sleeps a tenth of a second first, as a discipline that waits for its
// output to drain may.
void test_ldisc_close(tty_struct*)
{
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(HZ / 10);
    module_drop_use(&vemox_this_module);
}

tty_ldisc test_ldisc = {};

int test_load_binary(binprm* bprm, register_frame*)
{
    auto* b = reinterpret_cast<const unsigned char*>(bprm->buf);
    if (b[0] || b[1] || b[2] != 0x57 || b[3] != 0x7e)
        return -ENOEXEC;
    // Nothing to map: the argument pages go back, the caller's image stays.
    for (unsigned long& page : bprm->page) {
        if (page)
            free_pages(page, 0);
        page = 0;
    }
    testmod_calls++;
    return 0;
}

binfmt test_format = {nullptr, &vemox_this_module, test_load_binary, nullptr, nullptr};

}  // namespace

int vemox_module_init()
{
    for (int i = 0; i < 32; i++)
        test_map[i] = i;
    test_fops.open = test_open;
    fs_type* proc = get_fs_type("proc");
    if (!proc)
        return -1;
    test_fs.read_super = proc->read_super;
    if (register_exec_domain(&test_domain))
        return -1;
    if (register_chrdev(TEST_MAJOR, "testchr", &test_fops) < 0) {
        unregister_exec_domain(&test_domain);
        return -1;
    }
    if (register_filesystem(&test_fs)) {
        unregister_chrdev(TEST_MAJOR, "testchr");
        unregister_exec_domain(&test_domain);
        return -1;
    }
    if (register_binfmt(&test_format)) {
        unregister_filesystem(&test_fs);
        unregister_chrdev(TEST_MAJOR, "testchr");
        unregister_exec_domain(&test_domain);
        return -1;
    }
    test_ldisc.magic = TTY_LDISC_MAGIC;
    test_ldisc.name = "testldisc";
    test_ldisc.open = test_ldisc_open;
    test_ldisc.close = test_ldisc_close;
    tty_register_ldisc(TEST_LDISC, &test_ldisc);
    printk(KERN_INFO "testmod: loaded\n");
    return 0;
}

void vemox_module_cleanup()
{
    tty_register_ldisc(TEST_LDISC, nullptr);
    unregister_binfmt(&test_format);
    unregister_filesystem(&test_fs);
    unregister_chrdev(TEST_MAJOR, "testchr");
    unregister_exec_domain(&test_domain);
    printk(KERN_INFO "testmod: removed\n");
}
