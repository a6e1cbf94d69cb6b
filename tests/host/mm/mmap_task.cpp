// The current task of the area tests, kept in a file of its own because
// the task record's header and the host's headers do not mix.
#include <vemox/mm.h>
#include <vemox/sched.h>

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

extern "C" task_union init_task_union;
task_union init_task_union;

namespace {
task_struct test_task;
}

void mmap_test_set_current(mm_struct* mm)
{
    test_task = task_struct{};
    test_task.mm = mm;
    for (auto& r : test_task.rlim)
        r = {RLIM_INFINITY, RLIM_INFINITY};
    fake::current_task = &test_task;
}

void mmap_test_set_limit(int resource, long value)
{
    test_task.rlim[resource].rlim_cur = value;
}

// One open file of one inode for the file-mapping tests, and what the area
// code asks of the file layer.
#include <vemox/fs.h>

extern "C" {
long buffermem;
// The page cache is empty in these tests.
unsigned long page_cache_size;
void fput(file* f) { f->f_count--; }
}
int locks_mandatory_locked(inode*) { return 0; }

namespace {
inode test_inode;
dentry test_dentry;
file test_filp;
file_operations test_fops;
int mmap_result;
int mmap_calls;

int test_mmap(file*, vm_area_struct*)
{
    mmap_calls++;
    return mmap_result;
}
}  // namespace

file* mmap_test_file(unsigned f_mode, bool can_map, int writecount, int mmap_error)
{
    test_inode = inode{};
    test_inode.i_writecount = writecount;
    test_dentry = dentry{};
    test_dentry.d_inode = &test_inode;
    test_fops = file_operations{};
    test_fops.mmap = can_map ? test_mmap : nullptr;
    test_filp = file{};
    test_filp.f_dentry = &test_dentry;
    test_filp.f_op = &test_fops;
    test_filp.f_mode = (unsigned short)f_mode;
    test_filp.f_count = 1;
    mmap_result = mmap_error;
    mmap_calls = 0;
    return &test_filp;
}

int mmap_test_file_count() { return int(test_filp.f_count); }
int mmap_test_writecount() { return test_inode.i_writecount; }
int mmap_test_mmap_calls() { return mmap_calls; }
// Areas on the inode's ring, checking the back links.
int mmap_test_ring_length()
{
    int n = 0;
    vm_area_struct** pprev = &test_inode.i_mmap;
    for (vm_area_struct* v = test_inode.i_mmap; v; v = v->share_next, n++) {
        if (v->share_pprev != pprev)
            return -1;
        pprev = &v->share_next;
    }
    return n;
}
