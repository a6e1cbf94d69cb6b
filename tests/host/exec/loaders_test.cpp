// The program loaders' parts that stand alone: the initial stack of a new
// ELF program (layout, alignment and the auxiliary vector), the "#!" line
// of interpreter scripts, and the notes of a core file.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include <vemox/binfmt_elf.h>
#include <vemox/binfmts.h>
#include <vemox/mm.h>
#include <asm/ptrace.h>
#include <uapi/errno.h>

// exec_task.cpp
mm_struct* exec_test_task(int uid, int euid, int gid, int egid);
void exec_test_set_cpu(int family, unsigned capability);
void exec_test_set_state(long state, long priority, unsigned long flags);
void exec_test_set_times(long utime, long stime, long cutime, long cstime);
void exec_test_set_signals(unsigned long pending, unsigned long blocked);
void exec_test_use_fpu(int used);
const void* exec_test_task_record();
unsigned long exec_test_task_size();

namespace {

// ---- The initial stack ------------------------------------------------------

// A fake top of user memory: argument strings, then environment strings,
// then the program's name, as execve leaves them.
struct FakeStack {
    alignas(16) unsigned char mem[16384];
    unsigned long top() const { return reinterpret_cast<unsigned long>(mem) + sizeof(mem) - 4; }
    unsigned long p = 0;

    void place(const std::vector<std::string>& argv, const std::vector<std::string>& envp, unsigned shift)
    {
        std::string area;
        for (auto& a : argv)
            area += a + '\0';
        for (auto& e : envp)
            area += e + '\0';
        area += std::string("/bin/prog") + '\0';
        p = top() - area.size() - shift;
        memcpy(reinterpret_cast<void*>(p), area.data(), area.size());
    }
};

u32 word(unsigned long addr) { return *reinterpret_cast<const u32*>(addr); }

struct StackTest : ::testing::Test {
    FakeStack stack;
    mm_struct* mm = nullptr;
    void SetUp() override
    {
        mm = exec_test_task(500, 501, 100, 101);
        exec_test_set_cpu(6, 0x0183F9FF);
    }
};

// Reads the auxiliary vector starting at addr: (type, value) pairs up to and
// with the null entry.
std::vector<std::pair<u32, u32>> auxv_at(unsigned long addr)
{
    std::vector<std::pair<u32, u32>> v;
    for (;; addr += 8) {
        v.emplace_back(word(addr), word(addr + 4));
        if (!v.back().first || v.size() > 20)
            return v;
    }
}

TEST_F(StackTest, StaticProgramGetsArgvEnvpAndAShortAuxiliaryVector)
{
    stack.place({"prog", "a b", ""}, {"HOME=/", "TERM=vemox"}, 0);
    unsigned long p = stack.p;
    unsigned long sp = create_elf_tables(p, 3, 2, nullptr, 0, 0, 0, 1);

    EXPECT_EQ(sp % 16, 0u);
    EXPECT_EQ(word(sp), 3u);
    const char* want_args[] = {"prog", "a b", ""};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(reinterpret_cast<const char*>(word(sp + 4 + 4 * i)), want_args[i]);
    EXPECT_EQ(word(sp + 16), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(word(sp + 20)), "HOME=/");
    EXPECT_STREQ(reinterpret_cast<const char*>(word(sp + 24)), "TERM=vemox");
    EXPECT_EQ(word(sp + 28), 0u);

    auto aux = auxv_at(sp + 32);
    ASSERT_EQ(aux.size(), 3u);
    EXPECT_EQ(aux[0], std::make_pair(AT_HWCAP, 0x0183F9FFu));
    EXPECT_EQ(aux[1].first, AT_PLATFORM);
    EXPECT_STREQ(reinterpret_cast<const char*>(aux[1].second), "i686");
    EXPECT_EQ(aux[1].second, p - 5);  // just below the strings
    EXPECT_EQ(aux[2], std::make_pair(0u, 0u));

    EXPECT_EQ(mm->arg_start, p);
    EXPECT_EQ(mm->arg_end, p + 5 + 4 + 1);
    EXPECT_EQ(mm->env_start, mm->arg_end);
    EXPECT_EQ(mm->env_end, mm->env_start + 7 + 11);
}

TEST_F(StackTest, ElfInterpreterGetsTheFullVectorWithTheEntryBiasedOnce)
{
    stack.place({"ld-test"}, {}, 0);
    elf32_hdr hdr{};
    hdr.e_entry = 0x1234;
    hdr.e_phoff = 52;
    hdr.e_phnum = 7;
    unsigned long sp = create_elf_tables(stack.p, 1, 0, &hdr, 0x80000000, 0x80000000, 0x40000000, 1);
    EXPECT_EQ(sp % 16, 0u);
    EXPECT_EQ(word(sp), 1u);
    EXPECT_EQ(word(sp + 8), 0u);   // argv end
    EXPECT_EQ(word(sp + 12), 0u);  // envp end
    auto aux = auxv_at(sp + 16);
    std::vector<std::pair<u32, u32>> want = {
        {AT_PHDR, 0x80000034}, {AT_PHENT, 32}, {AT_PHNUM, 7}, {AT_PAGESZ, 4096}, {AT_BASE, 0x40000000},
        {AT_FLAGS, 0}, {AT_ENTRY, 0x80001234}, {AT_UID, 500}, {AT_EUID, 501}, {AT_GID, 100}, {AT_EGID, 101},
        {AT_HWCAP, 0x0183F9FF}, {AT_PLATFORM, aux.size() > 12 ? aux[12].second : 0}, {AT_NULL, 0}};
    EXPECT_EQ(aux, want);
}

TEST_F(StackTest, AoutInterpreterGetsArgvAndEnvpPointerWords)
{
    stack.place({"x", "y"}, {"Z=1"}, 0);
    unsigned long sp = create_elf_tables(stack.p, 2, 1, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(sp % 16, 0u);
    EXPECT_EQ(word(sp), 2u);
    unsigned long argv = word(sp + 4);
    unsigned long envp = word(sp + 8);
    EXPECT_EQ(argv, sp + 12);
    EXPECT_EQ(envp, argv + 3 * 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(word(argv + 4)), "y");
    EXPECT_STREQ(reinterpret_cast<const char*>(word(envp)), "Z=1");
}

TEST_F(StackTest, StackPointerIsAlignedForEveryShape)
{
    elf32_hdr hdr{};
    for (int with_header = 0; with_header < 2; with_header++)
        for (int no_pointers = 0; no_pointers < 2; no_pointers++)
            for (int argc = 0; argc < 5; argc++)
                for (int envc = 0; envc < 4; envc++)
                    for (unsigned shift = 0; shift < 16; shift += 3) {
                        std::vector<std::string> a(argc, "arg"), e(envc, "E=v");
                        stack.place(a, e, shift);
                        unsigned long sp = create_elf_tables(stack.p, argc, envc, with_header ? &hdr : nullptr,
                                                             0, 0, 0, no_pointers);
                        SCOPED_TRACE(testing::Message() << with_header << no_pointers << argc << envc << shift);
                        EXPECT_EQ(sp % 16, 0u);
                        EXPECT_EQ(word(sp), unsigned(argc));
                        // The vector follows the envp terminator at once and
                        // ends below the platform string.
                        unsigned long envp_end = sp + 4 + (no_pointers ? 0 : 8) + 4 * (argc + 1) + 4 * envc;
                        EXPECT_EQ(word(envp_end), 0u);
                        auto aux = auxv_at(envp_end + 4);
                        EXPECT_EQ(aux.size(), with_header ? 14u : 3u);
                        EXPECT_LT(envp_end + 4 + 8 * aux.size(), stack.p - 5);
                    }
}

TEST_F(StackTest, PlatformFollowsTheProcessorFamily)
{
    struct {
        int family;
        const char* name;
    } cases[] = {{2, ""}, {3, "i386"}, {4, "i486"}, {5, "i586"}, {6, "i686"}, {15, "i686"}};
    for (auto& c : cases) {
        exec_test_set_cpu(c.family, 0);
        EXPECT_STREQ(elf_platform(), c.name) << c.family;
    }
}

// ---- The "#!" line ----------------------------------------------------------------

struct ScriptCase {
    std::string file;
    int result;
    std::string interp, name;
    const char* arg;  // null: none
};

TEST(ScriptLine, Parses)
{
    std::string long_path = "/" + std::string(200, 'p');
    ScriptCase cases[] = {
        {"#!/bin/sh\necho hi\n", 0, "/bin/sh", "sh", nullptr},
        {"#! \t/bin/sh  -x \t\nrest", 0, "/bin/sh", "sh", "-x"},
        {"#!/usr/bin/prog two words\n", 0, "/usr/bin/prog", "prog", "two words"},
        {"#!/bin/x a\tb \t\n", 0, "/bin/x", "x", "a\tb"},
        {"#!interp\n", 0, "interp", "interp", nullptr},
        {"#!/bin/sh", 0, "/bin/sh", "sh", nullptr},
        {"#!   \t \n/bin/sh\n", -ENOEXEC, "", "", nullptr},
        {"#!\n", -ENOEXEC, "", "", nullptr},
        // Longer than the header buffer: cut at byte 127.
        {"#!" + long_path + "\n", 0, long_path.substr(0, 125), std::string(124, 'p'), nullptr},
        {"#!/bin/sh " + std::string(150, 'a'), 0, "/bin/sh", "sh", nullptr},
    };
    cases[9].arg = nullptr;
    std::string cut_arg(117, 'a');
    for (size_t k = 0; k < std::size(cases); k++) {
        auto& c = cases[k];
        char buf[BINPRM_BUF_SIZE] = {};
        memcpy(buf, c.file.data(), std::min(c.file.size(), sizeof(buf)));
        char *interp = nullptr, *name = nullptr, *arg = nullptr;
        SCOPED_TRACE(k);
        ASSERT_EQ(parse_script_line(buf, &interp, &name, &arg), c.result);
        if (c.result)
            continue;
        EXPECT_EQ(std::string(interp), c.interp);
        EXPECT_EQ(std::string(name), c.name);
        if (k == 9)
            EXPECT_EQ(std::string(arg), cut_arg);
        else if (c.arg)
            EXPECT_STREQ(arg, c.arg);
        else
            EXPECT_EQ(arg, nullptr);
    }
}

// ---- Core notes --------------------------------------------------------------------

struct NotesTest : ::testing::Test {
    mm_struct* mm = nullptr;
    register_frame regs{};
    core_notes* cn = new core_notes;
    memelfnote notes[4];
    char args[200];
    void SetUp() override
    {
        mm = exec_test_task(500, 500, 100, 100);
        memset(args, 0, sizeof(args));
        strcpy(args, "crasher");
        strcpy(args + 8, "-v");
        mm->arg_start = reinterpret_cast<unsigned long>(args);
        mm->arg_end = mm->arg_start + 11;
        long* r = &regs.ebx;
        for (int i = 0; i < 7; i++)
            r[i] = 0x100 + i;  // ebx .. eax
        regs.ds = 0x2B;
        regs.es = 0x2C;
        regs.orig_eax = 11;
        regs.eip = 0x08048123;
        regs.cs = 0x23;
        regs.eflags = 0x246;
        regs.oldesp = 0xBFFFF000;
        regs.oldss = 0x2D;
    }
    void TearDown() override { delete cn; }
};

TEST_F(NotesTest, NoteSizesInTheFile)
{
    struct {
        unsigned size;
        unsigned long in_file;
    } cases[] = {{144, 160}, {124, 140}, {1224, 1240}, {108, 124}, {0, 16}, {1, 20}};
    for (auto& c : cases) {
        memelfnote n = {"CORE", 1, c.size, nullptr};
        EXPECT_EQ(notesize(&n), c.in_file) << c.size;
    }
    memelfnote odd = {"LONGNAME1", 1, 3, nullptr};
    EXPECT_EQ(notesize(&odd), 12u + 12 + 4);
}

TEST_F(NotesTest, TaskWithoutCoprocessorGetsThreeNotes)
{
    ASSERT_EQ(fill_core_notes(cn, notes, 11, &regs), 3);
    int types[] = {1, 3, 4};
    unsigned sizes[] = {144, 124, 1224};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(notes[i].name, "CORE");
        EXPECT_EQ(notes[i].type, types[i]);
        EXPECT_EQ(notes[i].datasz, sizes[i]);
    }
    EXPECT_EQ(cn->prstatus.pr_fpvalid, 0);
    // The task record as it lies in memory, padded.
    EXPECT_EQ(memcmp(cn->task, exec_test_task_record(), exec_test_task_size()), 0);
    for (unsigned long i = exec_test_task_size(); i < ELF_TASKSTRUCT_SIZE; i++)
        EXPECT_EQ(cn->task[i], 0);
}

TEST_F(NotesTest, TaskWithCoprocessorGetsTheFloatingPointNoteLast)
{
    exec_test_use_fpu(1);
    ASSERT_EQ(fill_core_notes(cn, notes, 11, &regs), 4);
    EXPECT_EQ(notes[3].type, 2);
    EXPECT_EQ(notes[3].datasz, 108u);
    EXPECT_EQ(static_cast<const unsigned char*>(notes[3].data)[107], 0x5A);
    EXPECT_EQ(cn->prstatus.pr_fpvalid, 1);
}

TEST_F(NotesTest, StatusNoteHoldsSignalIdsTimesAndRegisters)
{
    exec_test_set_times(250, 7, 100, 1);
    exec_test_set_signals(0x400, 0x2);
    fill_core_notes(cn, notes, 11, &regs);
    const elf_prstatus& st = cn->prstatus;
    EXPECT_EQ(st.pr_info.si_signo, 11);
    EXPECT_EQ(st.pr_info.si_code, 0);
    EXPECT_EQ(st.pr_cursig, 11);
    EXPECT_EQ(st.pr_sigpend, 0x400u);
    EXPECT_EQ(st.pr_sighold, 0x2u);
    EXPECT_EQ(st.pr_pid, 42);
    EXPECT_EQ(st.pr_ppid, 7);
    EXPECT_EQ(st.pr_pgrp, 40);
    EXPECT_EQ(st.pr_sid, 30);
    EXPECT_EQ(st.pr_utime.tv_sec, 2);
    EXPECT_EQ(st.pr_utime.tv_usec, 500000);
    EXPECT_EQ(st.pr_stime.tv_usec, 70000);
    EXPECT_EQ(st.pr_cutime.tv_sec, 1);
    EXPECT_EQ(st.pr_cstime.tv_usec, 10000);
    u32 want[ELF_NGREG] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x2B, 0x2C, 0x2B, 0x2B,
                           11, 0x08048123, 0x23, 0x246, 0xBFFFF000, 0x2D};
    for (int i = 0; i < ELF_NGREG; i++)
        EXPECT_EQ(st.pr_reg[i], want[i]) << i;
}

TEST_F(NotesTest, ProcessInformationStateLetters)
{
    struct {
        long state;
        char number, letter, zombie;
    } cases[] = {{0, 0, 'R', 0}, {1, 1, 'S', 0}, {2, 2, 'D', 0}, {4, 3, 'Z', 1},
                 {8, 4, 'T', 0}, {16, 5, 'D', 0}, {32, 6, '.', 0}, {6, 2, 'D', 0}};
    for (auto& c : cases) {
        exec_test_set_state(c.state, 20, 0x40);
        fill_core_notes(cn, notes, 6, &regs);
        EXPECT_EQ(cn->psinfo.pr_state, c.number) << c.state;
        EXPECT_EQ(cn->psinfo.pr_sname, c.letter) << c.state;
        EXPECT_EQ(cn->psinfo.pr_zomb, c.zombie) << c.state;
    }
    EXPECT_EQ(cn->psinfo.pr_nice, 5);
    EXPECT_EQ(cn->psinfo.pr_flag, 0x40u);
    EXPECT_EQ(cn->psinfo.pr_uid, 500);
    EXPECT_EQ(cn->psinfo.pr_gid, 100);
    EXPECT_STREQ(cn->psinfo.pr_fname, "crasher");
    EXPECT_STREQ(cn->psinfo.pr_psargs, "crasher -v ");
}

TEST_F(NotesTest, ArgumentTextIsCutTo79Bytes)
{
    for (int i = 0; i < 120; i++)
        args[i] = (i % 10 == 9) ? 0 : 'a';
    mm->arg_end = mm->arg_start + 120;
    fill_core_notes(cn, notes, 11, &regs);
    EXPECT_EQ(strlen(cn->psinfo.pr_psargs), 79u);
    EXPECT_EQ(cn->psinfo.pr_psargs[9], ' ');
}

}  // namespace
