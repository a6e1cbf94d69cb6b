// The module calls on records built here: init_module's bounds checks,
// the restore after a failure, the automatic clean, the /proc/modules line
// and query_module's sizes.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <gtest/gtest.h>
#include "../fakes/kernel_fakes.h"
#include "../fakes/klog.h"
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/smp_lock.h>
#include <vemox/vmalloc.h>
#include <asm/semaphore.h>
#include <uapi/errno.h>

module kernel_module = {
    sizeof(module), nullptr, "", 0, 1, MOD_RUNNING, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

namespace {
}

long strncpy_from_user(char* dst, const char* src, long count)
{
    long n = 0;
    for (; n < count; n++)
        if (!(dst[n] = src[n]))
            return n;
    return n;
}
extern "C" int mprotect(void* addr, size_t len, int prot);
int host_mprotect(void* addr, size_t len, int prot) { return mprotect(addr, len, prot); }
void lock_kernel() {}
void unlock_kernel() {}
unsigned long __get_free_pages(unsigned, unsigned long) { return reinterpret_cast<unsigned long>(std::calloc(1, 4096)); }
void free_pages(unsigned long addr, unsigned long) { std::free(reinterpret_cast<void*>(addr)); }

namespace {
// Runs as vmalloc starts, where the kernel's may sleep.
void (*on_vmalloc)();
// The areas given out, so that a freed one can be filled with bytes that
// make a pointer read from it fault.
std::map<void*, unsigned long> areas;
// A module call that finds the module calls' lock taken would wait for its
// holder; no holder runs here meanwhile, so the wait ends as a signal ends
// it, and is counted.
int lock_waits;
}  // namespace

void* vmalloc(unsigned long size)
{
    if (on_vmalloc)
        on_vmalloc();
    void* p = std::calloc(1, size);
    areas[p] = size;
    return p;
}
void vfree(void* p)
{
    memset(p, 0xf5, areas[p]);
    areas.erase(p);
    std::free(p);
}
extern "C" int __down_interruptible(semaphore* sem)
{
    lock_waits++;
    sem->count = sem->count + 1;
    return -EINTR;
}
extern "C" void __down(semaphore*) { ADD_FAILURE() << "the module calls' lock taken back while another holds it"; }
extern "C" void __up(semaphore*) {}

namespace {

struct ModuleCalls : ::testing::Test {
    void SetUp() override
    {
        module_list = &kernel_module;
        fake::messages.clear();
        lock_waits = 0;
    }
    void TearDown() override
    {
        fake::on_copy_to_user = nullptr;
        fake::on_copy_from_user = nullptr;
        on_vmalloc = nullptr;
        while (module_list != &kernel_module) {
            module* m = module_list;
            module_list = m->next;
            vfree(m);
        }
    }
};

module* create(const char* name, unsigned long size)
{
    long r = sys_create_module(name, size);
    return r < 0 && r > -4096 ? nullptr : reinterpret_cast<module*>(r);
}

// A user image for a module created with that size: the record with the
// name right after it.
struct image {
    alignas(8) unsigned char bytes[512] = {};
    module* rec() { return reinterpret_cast<module*>(bytes); }
    image(module* kernel_copy, const char* name, unsigned long size)
    {
        rec()->size_of_struct = sizeof(module);
        rec()->size = size;
        rec()->name = reinterpret_cast<const char*>(kernel_copy + 1);
        strcpy(reinterpret_cast<char*>(bytes + sizeof(module)), name);
    }
    // An address inside the kernel copy at an offset.
    template <typename T>
    static T at(module* kernel_copy, unsigned long offset)
    {
        return reinterpret_cast<T>(reinterpret_cast<unsigned long>(kernel_copy) + offset);
    }
};

TEST_F(ModuleCalls, CreateNeedsRoomForRecordAndName)
{
    EXPECT_EQ(sys_create_module("abc", 72 + 3 - 1), -EINVAL);
    ASSERT_NE(create("abc", 72 + 3), nullptr);
    EXPECT_EQ(sys_create_module("abc", 200), -EEXIST);
    EXPECT_EQ(sys_create_module("", 200), -EINVAL);
}

TEST_F(ModuleCalls, RecordSizeLimits)
{
    module* m = create("abc", 200);
    ASSERT_NE(m, nullptr);
    struct { unsigned long size; long result; } cases[] = {{59, -EINVAL}, {60, 0}, {136, 0}, {137, -EINVAL}};
    for (auto& c : cases) {
        image img(m, "abc", 200);
        img.rec()->size_of_struct = c.size;
        EXPECT_EQ(sys_init_module("abc", img.rec()), c.result) << c.size;
        if (!c.result) {
            EXPECT_TRUE(m->flags & MOD_RUNNING);
            EXPECT_EQ(sys_delete_module("abc"), 0);
            m = create("abc", 200);
        }
    }
    EXPECT_NE(fake::messages.find("init_module: Invalid module header size."), std::string::npos);
}

TEST_F(ModuleCalls, DependenciesAndExceptionTableAtTheImageEnd)
{
    module* dep = create("dep", 100);
    image d(dep, "dep", 100);
    ASSERT_EQ(sys_init_module("dep", d.rec()), 0);

    const unsigned long size = 200;
    module* m = create("mod", size);
    // Two dependencies ending exactly at the image end pass.
    image ok(m, "mod", size);
    ok.rec()->ndeps = 2;
    ok.rec()->deps = image::at<module_ref*>(m, size - 24);
    auto* refs = reinterpret_cast<module_ref*>(ok.bytes + size - 24);
    refs[0].dep = dep;
    refs[1].dep = dep;
    // One byte further fails and restores the record.
    image bad = ok;
    bad.rec()->deps = image::at<module_ref*>(m, size - 23);
    EXPECT_EQ(sys_init_module("mod", bad.rec()), -EINVAL);
    EXPECT_NE(fake::messages.find("mod->deps out of bounds."), std::string::npos);
    EXPECT_EQ(m->size_of_struct, sizeof(module));
    EXPECT_EQ(m->ndeps, 0u);
    EXPECT_EQ(m->flags, 0u);
    // An exception table ending at the image end is refused.
    image ex = ok;
    ex.rec()->ex_table_start = image::at<const ex_table_entry*>(m, size - 16);
    ex.rec()->ex_table_end = image::at<const ex_table_entry*>(m, size);
    EXPECT_EQ(sys_init_module("mod", ex.rec()), -EINVAL);
    EXPECT_NE(fake::messages.find("mod->ex_table_* invalid."), std::string::npos);
    // The good one links the dependency; the used module cannot go first.
    ASSERT_EQ(sys_init_module("mod", ok.rec()), 0);
    // Linked at the head of the used module's list, newest first.
    EXPECT_EQ(dep->refs, &m->deps[1]);
    EXPECT_EQ(dep->refs->next_ref, &m->deps[0]);
    EXPECT_EQ(sys_delete_module("dep"), -EBUSY);
    EXPECT_EQ(sys_delete_module("mod"), 0);
    EXPECT_EQ(dep->refs, nullptr);
}

// A running module is not started again over the references that run
// through its record, and a module others already depend on keeps their
// references when it starts.
TEST_F(ModuleCalls, StartingKeepsTheReferenceListsWhole)
{
    const unsigned long size = 200;
    module* used = create("used", size);
    module* user = create("user", size);
    image u(user, "user", size);
    u.rec()->ndeps = 1;
    u.rec()->deps = image::at<module_ref*>(user, size - 12);
    reinterpret_cast<module_ref*>(u.bytes + size - 12)->dep = used;
    ASSERT_EQ(sys_init_module("user", u.rec()), 0);
    ASSERT_EQ(used->refs, &user->deps[0]);
    // The used module starts after its user: the reference stays.
    image first(used, "used", size);
    ASSERT_EQ(sys_init_module("used", first.rec()), 0);
    EXPECT_EQ(used->refs, &user->deps[0]);
    EXPECT_EQ(sys_delete_module("used"), -EBUSY);
    // Started again, the user would lose its link; it is refused as it is.
    image again(user, "user", size);
    EXPECT_EQ(sys_init_module("user", again.rec()), -EBUSY);
    EXPECT_EQ(user->ndeps, 1u);
    EXPECT_EQ(used->refs, &user->deps[0]);
    EXPECT_EQ(sys_delete_module("user"), 0);
    EXPECT_EQ(used->refs, nullptr);
    EXPECT_EQ(sys_delete_module("used"), 0);
}

// A start-up that fails leaves no reference to the modules it depends on:
// a later start writes the dependencies over.
TEST_F(ModuleCalls, AFailedStartLetsGoOfItsDependencies)
{
    const unsigned long size = 200;
    module* used = create("used", size);
    image first(used, "used", size);
    ASSERT_EQ(sys_init_module("used", first.rec()), 0);
    module* m = create("mod", size);
    image img(m, "mod", size);
    img.rec()->ndeps = 1;
    img.rec()->deps = image::at<module_ref*>(m, size - 12);
    reinterpret_cast<module_ref*>(img.bytes + size - 12)->dep = used;
    // The start-up: mov $-5,%eax; ret.
    static const unsigned char fail_with_eio[] = {0xb8, 0xfb, 0xff, 0xff, 0xff, 0xc3};
    memcpy(img.bytes + 100, fail_with_eio, sizeof(fail_with_eio));
    img.rec()->init = image::at<int (*)()>(m, 100);
    // The image is heap memory here: let it run.
    auto page = reinterpret_cast<uintptr_t>(m) & ~uintptr_t(4095);
    constexpr int READ_WRITE_EXECUTE = 7;
    ASSERT_EQ(host_mprotect(reinterpret_cast<void*>(page), 8192, READ_WRITE_EXECUTE), 0);
    EXPECT_EQ(sys_init_module("mod", img.rec()), -5);
    EXPECT_EQ(m->flags & MOD_RUNNING, 0u);
    EXPECT_EQ(used->refs, nullptr);
    EXPECT_EQ(sys_delete_module("used"), 0);
    // Its removal, the used module gone, touches nothing of that module.
    EXPECT_EQ(sys_delete_module("mod"), 0);
}

// A module whose clean-up runs is on its way out: a module started
// meanwhile cannot depend on it, which would leave its reference in freed
// memory.
TEST_F(ModuleCalls, ADependencyOnAModuleBeingRemovedIsRefused)
{
    static constexpr unsigned long size = 200;
    static module* going;
    static module* user;
    static long started;
    going = create("going", size);
    image first(going, "going", size);
    ASSERT_EQ(sys_init_module("going", first.rec()), 0);
    user = create("user", size);
    going->cleanup = [] {
        image u(user, "user", size);
        u.rec()->ndeps = 1;
        u.rec()->deps = image::at<module_ref*>(user, size - 12);
        reinterpret_cast<module_ref*>(u.bytes + size - 12)->dep = going;
        started = sys_init_module("user", u.rec());
    };
    EXPECT_EQ(sys_delete_module("going"), 0);
    EXPECT_EQ(started, -EINVAL);
    EXPECT_NE(fake::messages.find("found dependency that is (no longer?) a module."), std::string::npos);
    EXPECT_EQ(sys_delete_module("user"), 0);
}

// The calls that sleep with records of the list in hand (allocating,
// copying to the caller) hold off the calls that change it: those wait.
TEST_F(ModuleCalls, TheCallsThatSleepWithTheListInHandHoldOffTheOthers)
{
    static const unsigned long size = 200;
    struct Case {
        const char* what;
        long (*call)();
    } cases[] = {
        {"get_kernel_syms", [] {
             static kernel_sym table[8];
             return sys_get_kernel_syms(table);
         }},
        {"query_module", [] {
             static char buf[64];
             unsigned long ret;
             return sys_query_module(nullptr, QM_MODULES, buf, sizeof(buf), &ret);
         }},
        {"create_module", [] { return sys_create_module("new", size); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        module* m = create("abc", size);
        image img(m, "abc", size);
        ASSERT_EQ(sys_init_module("abc", img.rec()), 0);
        static int sleeps;
        sleeps = 0;
        lock_waits = 0;
        auto meanwhile = [] {
            if (sleeps++)
                return;
            EXPECT_EQ(sys_delete_module("abc"), -ERESTARTSYS);
            EXPECT_EQ(sys_create_module("new", size), -ERESTARTSYS);
        };
        fake::on_copy_to_user = meanwhile;
        on_vmalloc = meanwhile;
        long r = c.call();
        EXPECT_FALSE(r < 0 && r >= -4095) << r;
        fake::on_copy_to_user = nullptr;
        on_vmalloc = nullptr;
        EXPECT_GE(sleeps, 1);
        EXPECT_EQ(lock_waits, 2);
        EXPECT_EQ(find_module("abc"), m);
        EXPECT_EQ(sys_delete_module("abc"), 0);
        sys_delete_module("new");
        EXPECT_EQ(find_module("new"), nullptr);
    }
}

// A clean-up may sleep, and another process remove a module meanwhile: the
// automatic clean goes on from the list as it is then.
TEST_F(ModuleCalls, TheAutomaticCleanWalksTheListAsItIsAfterAClean_up)
{
    const unsigned long size = 200;
    module* later = create("later", size);
    module* first = create("first", size);  // ahead of "later" in the list
    for (module* m : {later, first}) {
        image img(m, m == first ? "first" : "later", size);
        img.rec()->flags = MOD_AUTOCLEAN;
        ASSERT_EQ(sys_init_module(m == first ? "first" : "later", img.rec()), 0);
        m->flags |= MOD_USED_ONCE;
    }
    static int removed;
    removed = 0;
    first->cleanup = [] { removed = int(sys_delete_module("later")) + 1; };
    EXPECT_EQ(sys_delete_module(nullptr), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(module_list, &kernel_module);
}

// Entry points must be code of the image: not in the record (as long as
// the loader declares it), not at or past the image's end, not before it.
TEST_F(ModuleCalls, EntryPointsOutsideTheCodeAreRefused)
{
    const unsigned long size = 200;
    module* m = create("mod", size);
    struct Case {
        unsigned long record;
        unsigned long offset;
        const char* message;
    } cases[] = {
        {sizeof(module), 16, "mod->init out of bounds."},
        {96, 80, "mod->init out of bounds."},
        {sizeof(module), size, "mod->init out of bounds."},
        {sizeof(module), ~0ul, "mod->init out of bounds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        fake::messages.clear();
        image img(m, "mod", size);
        img.rec()->size_of_struct = c.record;
        img.rec()->init = image::at<int (*)()>(m, c.offset);
        EXPECT_EQ(sys_init_module("mod", img.rec()), -EINVAL);
        EXPECT_NE(fake::messages.find(c.message), std::string::npos) << fake::messages;
        image cl(m, "mod", size);
        cl.rec()->size_of_struct = c.record;
        cl.rec()->cleanup = image::at<void (*)()>(m, c.offset);
        EXPECT_EQ(sys_init_module("mod", cl.rec()), -EINVAL);
        EXPECT_NE(fake::messages.find("mod->cleanup out of bounds."), std::string::npos) << fake::messages;
        EXPECT_EQ(m->flags, 0u);
    }
}

// Reading the caller's image may sleep, while other processors walk the
// list: the record in the list stays the module's own until the image is
// read, and a second load, a removal and a clean wait.
TEST_F(ModuleCalls, TheRecordStaysWholeWhileTheImageIsRead)
{
    ASSERT_NE(create("other", 100), nullptr);
    module* m = create("abc", 200);
    ASSERT_NE(m, nullptr);
    static module* watched;
    static module* next_before;
    static int sleeps;
    static bool inside;
    watched = m;
    next_before = m->next;
    sleeps = 0;
    inside = false;
    fake::on_copy_from_user = [] {
        if (inside)
            return;
        inside = true;
        sleeps++;
        EXPECT_EQ(watched->next, next_before);
        EXPECT_EQ(find_module("abc"), watched);
        EXPECT_EQ(find_module("other"), next_before);
        image again(watched, "abc", 200);
        lock_waits = 0;
        EXPECT_EQ(sys_init_module("abc", again.rec()), -ERESTARTSYS);
        EXPECT_EQ(sys_delete_module("abc"), -ERESTARTSYS);
        EXPECT_EQ(sys_delete_module(nullptr), -ERESTARTSYS);
        EXPECT_EQ(lock_waits, 3);
        EXPECT_EQ(find_module("abc"), watched);
        inside = false;
    };
    image img(m, "abc", 200);
    img.rec()->flags = MOD_AUTOCLEAN;
    EXPECT_EQ(sys_init_module("abc", img.rec()), 0);
    fake::on_copy_from_user = nullptr;
    EXPECT_GE(sleeps, 2);
    EXPECT_EQ(m->flags & (MOD_RUNNING | MOD_INITIALIZING), MOD_RUNNING);
    EXPECT_EQ(m->next, next_before);
    EXPECT_EQ(sys_delete_module("abc"), 0);
}

TEST_F(ModuleCalls, SelfDependencyIsRefused)
{
    module* m = create("mod", 200);
    image img(m, "mod", 200);
    img.rec()->ndeps = 1;
    img.rec()->deps = image::at<module_ref*>(m, 100);
    reinterpret_cast<module_ref*>(img.bytes + 100)->dep = m;
    EXPECT_EQ(sys_init_module("mod", img.rec()), -EINVAL);
    EXPECT_NE(fake::messages.find("self-referential dependency"), std::string::npos);
    EXPECT_EQ(m->ndeps, 0u);
}

TEST_F(ModuleCalls, ProcModulesLineAndAutoClean)
{
    module* m = create("abc", 4096);
    image img(m, "abc", 4096);
    img.rec()->flags = MOD_AUTOCLEAN;
    static unsigned char big[4096];
    memcpy(big, img.bytes, sizeof(img.bytes));
    ASSERT_EQ(sys_init_module("abc", reinterpret_cast<module*>(big)), 0);
    char page[4096];
    int n = get_module_list(page);
    EXPECT_EQ(std::string(page, n), "abc                     4096   0 (autoclean) (unused)\n");

    // Never used: the clean keeps it. Used and dropped: the first clean
    // only clears visited, the second removes it.
    EXPECT_EQ(sys_delete_module(nullptr), 0);
    ASSERT_EQ(module_list, m);
    module_take_use(m);
    module_drop_use(m);
    EXPECT_EQ(sys_delete_module(nullptr), 0);
    ASSERT_EQ(module_list, m);
    EXPECT_FALSE(m->flags & MOD_VISITED);
    EXPECT_EQ(sys_delete_module(nullptr), 0);
    EXPECT_EQ(module_list, &kernel_module);
}

TEST_F(ModuleCalls, QueryReportsTheSpaceNeeded)
{
    create("one", 100);
    create("second", 100);
    unsigned long ret = 0;
    EXPECT_EQ(sys_query_module(nullptr, QM_MODULES, nullptr, 0, &ret), -ENOSPC);
    EXPECT_EQ(ret, 4u + 7u);
    char buf[16];
    EXPECT_EQ(sys_query_module(nullptr, QM_MODULES, buf, sizeof(buf), &ret), 0);
    EXPECT_EQ(ret, 2u);
    EXPECT_STREQ(buf, "second");
    EXPECT_STREQ(buf + 7, "one");
    EXPECT_EQ(sys_query_module("one", QM_INFO, buf, 8, &ret), -ENOSPC);
    EXPECT_EQ(ret, 16u);
    EXPECT_EQ(sys_query_module(nullptr, QM_INFO, buf, sizeof(buf), &ret), -EINVAL);
    EXPECT_EQ(sys_query_module("none", QM_INFO, buf, sizeof(buf), &ret), -ENOENT);
}

}  // namespace
