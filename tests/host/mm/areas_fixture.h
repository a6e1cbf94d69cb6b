// The fixture of the area tests: one address space as the current task's,
// mapping helpers, and checks that list, tree, counts and look-ups agree.
#pragma once
#include <gtest/gtest.h>
#include <vector>

#include <vemox/init_entries.h>
#include <vemox/mm.h>
#include <asm/pgtable.h>

#include "area_fakes.h"

constexpr unsigned long P = PAGE_SIZE;

class Areas : public ::testing::Test {
protected:
    mm_struct mm{};

    void SetUp() override
    {
        vma_init();
        mm.area_sem = semaphore MUTEX;
        mm.users = 1;
        mmap_test_set_current(&mm);
        sysctl_overcommit_memory = 1;
        area_fakes::reset();
    }
    void TearDown() override
    {
        exit_mmap(&mm);
    }

    long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
             unsigned long flags = MAP_PRIVATE | MAP_FIXED)
    {
        return long(do_mmap(nullptr, addr, len, prot, flags, 0));
    }

    std::vector<vm_area_struct*> list() const
    {
        std::vector<vm_area_struct*> v;
        for (vm_area_struct* a = mm.area_list; a; a = a->next)
            v.push_back(a);
        return v;
    }

    // Height of a subtree, checking order, balance and stored heights.
    static int check_tree(vm_area_struct* n, std::vector<vm_area_struct*>& inorder, bool& ok)
    {
        if (!n)
            return 0;
        int hl = check_tree(n->tree_left, inorder, ok);
        inorder.push_back(n);
        int hr = check_tree(n->tree_right, inorder, ok);
        int h = 1 + (hl > hr ? hl : hr);
        if (h != n->tree_height || hl - hr > 1 || hr - hl > 1)
            ok = false;
        return h;
    }

    // The list is sorted and free of overlaps, the count matches, and the
    // tree (once built) walks in the same order, balanced.
    void expect_consistent()
    {
        auto v = list();
        ASSERT_EQ(int(v.size()), mm.area_count);
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_LT(v[i]->start, v[i]->end);
            EXPECT_EQ(v[i]->owner, &mm);
            if (i) {
                EXPECT_LE(v[i - 1]->end, v[i]->start);
            }
        }
        if (mm.area_count >= AVL_MIN_MAP_COUNT) {
            ASSERT_NE(mm.area_tree, nullptr);
        }
        if (mm.area_tree) {
            std::vector<vm_area_struct*> inorder;
            bool ok = true;
            check_tree(mm.area_tree, inorder, ok);
            EXPECT_TRUE(ok) << "tree unbalanced or heights wrong";
            EXPECT_EQ(inorder, v);
        }
    }

    // find_vma and find_vma_prev against a walk of the list.
    void expect_lookups(unsigned long addr)
    {
        vm_area_struct* want = nullptr;
        vm_area_struct* want_prev = nullptr;
        for (vm_area_struct* a = mm.area_list; a; a = a->next) {
            if (a->end > addr) {
                want = a;
                break;
            }
            want_prev = a;
        }
        EXPECT_EQ(find_vma(&mm, addr), want) << std::hex << addr;
        vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
        EXPECT_EQ(find_vma_prev(&mm, addr, &prev), want) << std::hex << addr;
        EXPECT_EQ(prev, want_prev) << std::hex << addr;
    }
};
