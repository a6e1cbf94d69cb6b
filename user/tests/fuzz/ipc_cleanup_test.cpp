// The fuzzer's clean-up of System V IPC (remove_ipc): with more queues,
// sets and segments than a table's first slots, every one goes, and with
// the segments the pages they held. Run as the first program, as root.
#include "fuzz.h"
#include "test.h"
#include <uapi/ipc.h>

namespace {

constexpr int objects = 300;  // of each kind: past the first 256 slots

long ipc(unsigned call, long first, long second, long third, const void* ptr)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, long(ptr), 0);
}

TEST(every_object_of_every_kind_goes)
{
    fuzz::ipc_left before = fuzz::ipc_count();
    EXPECT_EQ(before.queues, 0);
    EXPECT_EQ(before.sets, 0);
    EXPECT_EQ(before.segments, 0);
    for (int k = 0; k < objects; k++) {
        long q = ipc(MSGGET, IPC_PRIVATE, 0600, 0, nullptr);
        struct {
            long type;
            char text[8];
        } msg = {1, "left"};
        if (q >= 0)
            ipc(MSGSND, q, sizeof(msg.text), IPC_NOWAIT, &msg);
        ipc(SEMGET, IPC_PRIVATE, 2, 0600, nullptr);
        // A page of each segment in memory: attached, written, detached.
        long m = ipc(SHMGET, IPC_PRIVATE, 8192, 0600, nullptr);
        unsigned long at = 0;
        if (m >= 0 && ipc(SHMAT, m, 0, long(&at), nullptr) == 0 && at) {
            *(volatile char*)at = 1;
            ipc(SHMDT, 0, 0, 0, (const void*)at);
        }
    }
    fuzz::ipc_left made = fuzz::ipc_count();
    EXPECT_EQ(made.queues, objects);
    EXPECT_EQ(made.sets, objects);
    EXPECT_EQ(made.segments, objects);
    EXPECT_EQ(made.shm_resident, objects);

    fuzz::remove_ipc();
    fuzz::ipc_left after = fuzz::ipc_count();
    EXPECT_EQ(after.queues, 0);
    EXPECT_EQ(after.sets, 0);
    EXPECT_EQ(after.segments, 0);
    EXPECT_EQ(after.shm_resident, 0);
    EXPECT_EQ(after.shm_swapped, 0);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests();
}
