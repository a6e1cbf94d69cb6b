// Program execution from user space: argv, envp and the auxiliary vector
// reach the new program intact; interpreter scripts (one argument however
// many words, one level only, the line limit); the refusals (too many
// arguments, a file open for writing, no execute right); an unreadable
// executable still runs; file mappings agree with read, a shared mapping
// past the end of the file raises SIGBUS; sparse files read as zeros; a
// crashing program leaves a well-formed core file.
//
// The program is also its own helper: started as "exec-report ...", or with
// a first argument starting with "--report", it prints what it received
// and exits.
#include "vfs_common.h"
#include <uapi/elf.h>

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200;
constexpr int PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2;
constexpr int SIGBUS = 7, SIGSEGV = 11;
constexpr const char* SELF = "/tests/exec";
constexpr const char* DIR = "/tmp/exec-test";

template <typename... A>
long sys(long n, A... args)
{
    return __syscall(n, long(args)...);
}

// ---- The helper side ----------------------------------------------------------

// What the program received: argc, every argument and environment string
// and the auxiliary vector, one item a line.
int report(int argc, char** argv, char** envp)
{
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("argv=[%s]\n", argv[i]);
    char** e = envp;
    for (; *e; e++)
        printf("env=[%s]\n", *e);
    auto* aux = reinterpret_cast<unsigned long*>(e + 1);
    for (; aux[0]; aux += 2) {
        if (aux[0] == AT_PLATFORM)
            printf("aux=%lu:%s\n", aux[0], reinterpret_cast<const char*>(aux[1]));
        else
            printf("aux=%lu:%lx\n", aux[0], aux[1]);
    }
    // argc lies at the initial stack pointer, just below argv.
    printf("sp16=%lu\n", (reinterpret_cast<unsigned long>(argv) - 4) % 16);
    return 0;
}

// ---- The test side ------------------------------------------------------------

// Runs path with argv and envp in a child; its output (up to size - 1
// bytes) goes to out. Returns the wait status, or -errno of a failed exec
// shifted into the exit status (exit code 100 + errno).
int run(const char* path, char* const argv[], char* const envp[], char* out, int size)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        execve(path, argv, envp);
        _exit(100 + errno);
    }
    close(fds[1]);
    int n = 0;
    for (;;) {
        ssize_t r = read(fds[0], out + n, size_t(size - 1 - n));
        if (r <= 0)
            break;
        n += int(r);
    }
    out[n] = 0;
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return status;
}

// The error of a failed execve of path in a child (0 when it ran).
int exec_error(const char* path, char* const argv[])
{
    static char out[4096];
    char* envp[] = {nullptr};
    int status = run(path, argv, envp, out, sizeof(out));
    int code = (status >> 8) & 0xff;
    return (status & 0x7f) == 0 && code >= 100 ? code - 100 : 0;
}

bool contains(const char* text, const char* line)
{
    return strstr(text, line) != nullptr;
}

void write_file(const char* name, const char* text, long len, int mode)
{
    sys(NR_sys_unlink, name);
    long fd = sys(NR_sys_open, name, O_CREAT | O_TRUNC | O_WRONLY, mode);
    if (fd >= 0) {
        sys(NR_sys_write, fd, text, len);
        sys(NR_sys_close, fd);
    }
    sys(NR_sys_chmod, name, mode);
}

char out[16384];

TEST(arguments_and_environment_arrive_intact)
{
    char* argv[] = {const_cast<char*>("exec"), const_cast<char*>("--report"), const_cast<char*>("a b"),
                    const_cast<char*>(""), const_cast<char*>("last"), nullptr};
    char* envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("EMPTY="), nullptr};
    int status = run(SELF, argv, envp, out, sizeof(out));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(contains(out, "argc=5\nargv=[exec]\nargv=[--report]\nargv=[a b]\nargv=[]\nargv=[last]\n"
                              "env=[HOME=/]\nenv=[EMPTY=]\n"));
}

TEST(static_program_gets_capability_and_platform_only)
{
    char* argv[] = {const_cast<char*>("exec"), const_cast<char*>("--report"), nullptr};
    char* envp[] = {nullptr};
    run(SELF, argv, envp, out, sizeof(out));
    const char* aux = strstr(out, "aux=");
    EXPECT_TRUE(aux != nullptr);
    if (!aux)
        return;
    // Two entries: the capability word, then the platform string.
    EXPECT_TRUE(strncmp(aux, "aux=16:", 7) == 0);
    const char* second = strstr(aux + 1, "aux=");
    EXPECT_TRUE(second && strncmp(second, "aux=15:i", 8) == 0);
    EXPECT_TRUE(second && strstr(second + 1, "aux=") == nullptr);
    EXPECT_TRUE(contains(out, "sp16=0\n"));
}

TEST(script_argument_stays_one_word)
{
    char* argv[] = {const_cast<char*>("s1"), const_cast<char*>("first"), const_cast<char*>("second"), nullptr};
    char* envp[] = {nullptr};
    int status = run("/tests/exec.d/two-words", argv, envp, out, sizeof(out));
    EXPECT_EQ(status, 0);
    // Interpreter name, the one argument, the script as named, then the
    // caller's arguments from the second on.
    EXPECT_TRUE(contains(out, "argc=5\nargv=[exec]\nargv=[--report two words]\nargv=[/tests/exec.d/two-words]\n"
                              "argv=[first]\nargv=[second]\n"));
}

TEST(script_line_limits)
{
    // "#!/tests/exec --report" and 160 more bytes on the line.
    char* argv[] = {const_cast<char*>("long"), nullptr};
    char* envp[] = {nullptr};
    EXPECT_EQ(run("/tests/exec.d/long", argv, envp, out, sizeof(out)), 0);
    // The line is cut at byte 127: the argument runs from byte 14 to 126.
    const char* a = strstr(out, "argv=[--report");
    EXPECT_TRUE(a != nullptr);
    if (a)
        EXPECT_EQ(strchr(a, ']') - (a + 6), 113);

    EXPECT_EQ(exec_error("/tests/exec.d/blank", argv), ENOEXEC);
}

TEST(script_interpreter_may_not_be_a_script)
{
    // Its interpreter is the script two-words.
    char* argv[] = {const_cast<char*>("nested"), nullptr};
    EXPECT_EQ(exec_error("/tests/exec.d/nested", argv), ENOEXEC);
}

TEST(refusals_before_the_old_program_is_gone)
{
    char* argv[] = {const_cast<char*>("x"), nullptr};
    EXPECT_EQ(exec_error("/tests/exec.d/plain", argv), EACCES);
    EXPECT_EQ(exec_error("/tests/exec.d/text", argv), ENOEXEC);
    EXPECT_EQ(exec_error("/tests", argv), EACCES);
    EXPECT_EQ(exec_error("/tests/exec.d/missing", argv), ENOENT);

    // Too many argument pointers, and too many bytes of strings.
    char** many = static_cast<char**>(malloc(32769 * sizeof(char*)));
    for (int i = 0; i < 32768; i++)
        many[i] = const_cast<char*>("");
    many[32768] = nullptr;
    EXPECT_EQ(exec_error(SELF, many), E2BIG);
    free(many);
    char* big = static_cast<char*>(malloc(140000));
    memset(big, 'b', 139999);
    big[139999] = 0;
    char* big_argv[] = {const_cast<char*>("x"), big, nullptr};
    EXPECT_EQ(exec_error(SELF, big_argv), E2BIG);
    free(big);
}

TEST(malformed_programs_are_refused_while_the_caller_still_runs)
{
    char* argv[] = {const_cast<char*>("bad"), nullptr};
    struct {
        const char* path;
        int error;
    } cases[] = {
        {"/tests/exec.d/bad-phentsize", ENOEXEC},
        {"/tests/exec.d/many-phdrs", ENOEXEC},
        {"/tests/exec.d/interp-missing", ENOENT},
        {"/tests/exec.d/interp-short", ENOEXEC},
        {"/tests/exec.d/interp-not-a-program", 80 /* ELIBBAD */},
        {"/tests/exec.d/unknown-format", ENOEXEC},
    };
    for (auto& c : cases) {
        int error = exec_error(c.path, argv);
        if (error != c.error)
            printf("  %s: error %d, want %d\n", c.path, error, c.error);
        EXPECT_EQ(error, c.error);
    }
}

TEST(segment_that_cannot_be_mapped_kills_the_process)
{
    // The old program is gone by then: the process dies of SIGSEGV and
    // never sees execve return.
    char* argv[] = {const_cast<char*>("bad"), nullptr};
    char* envp[] = {nullptr};
    int status = run("/tests/exec.d/bad-segment", argv, envp, out, sizeof(out));
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

TEST(uselib_maps_a_library_with_one_load_segment)
{
    EXPECT_EQ(sys(NR_sys_uselib, "/tests/exec.d/lib-ok"), 0);
    auto* lib = reinterpret_cast<volatile char*>(0x60000000);
    EXPECT_EQ(lib[1], 'E');
    EXPECT_EQ(lib[84], 'L');  // the text after the headers
    EXPECT_EQ(lib[92], 0);    // the rest of the page is cleared
    EXPECT_EQ(lib[0x2FFF], 0);  // bss
    EXPECT_EQ(sys(NR_sys_uselib, "/tests/exec.d/lib-two-loads"), -ENOEXEC);
    EXPECT_EQ(sys(NR_sys_uselib, "/tests/exec.d/text"), -ENOEXEC);
    EXPECT_EQ(sys(NR_sys_uselib, "/tests/exec.d/missing"), -ENOENT);
}

TEST(file_open_for_writing_is_busy)
{
    const char* busy = "/tests/exec.d/busy";
    char* argv[] = {const_cast<char*>("copy"), const_cast<char*>("--report"), nullptr};
    char* envp[] = {nullptr};
    long fd = sys(NR_sys_open, busy, O_WRONLY);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(exec_error(busy, argv), ETXTBSY);
    sys(NR_sys_close, fd);
    EXPECT_EQ(run(busy, argv, envp, out, sizeof(out)), 0);
    EXPECT_TRUE(contains(out, "argv=[copy]\n"));
}

TEST(unreadable_executable_runs)
{
    // Mode 0711: others may execute but not read it.
    int fds[2];
    pipe(fds);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        sys(NR_sys_setuid, 500);
        char* argv[] = {const_cast<char*>("noread"), const_cast<char*>("--report"), nullptr};
        char* envp[] = {nullptr};
        execve("/tests/exec.d/noread", argv, envp);
        _exit(100 + errno);
    }
    close(fds[1]);
    int n = 0;
    ssize_t r;
    while ((r = read(fds[0], out + n, sizeof(out) - 1 - n)) > 0)
        n += int(r);
    out[n] = 0;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(contains(out, "argv=[noread]\n"));
    // Mode 0700: refused to others.
    pid = fork();
    if (pid == 0) {
        sys(NR_sys_setuid, 500);
        char* argv[] = {const_cast<char*>("noexec"), nullptr};
        char* envp[] = {nullptr};
        execve("/tests/exec.d/noexec", argv, envp);
        _exit(100 + errno);
    }
    waitpid(pid, &status, 0);
    EXPECT_EQ((status >> 8) & 0xff, 100 + EACCES);
}

TEST(mappings_agree_with_read)
{
    long fd = sys(NR_sys_open, SELF, O_RDONLY);
    long size = sys(NR_sys_lseek, fd, 0, 2);
    EXPECT_TRUE(size > 8192);
    char* data = static_cast<char*>(malloc(size_t(size)));
    sys(NR_sys_lseek, fd, 0, 0);
    long got = 0, r;
    while (got < size && (r = sys(NR_sys_read, fd, data + got, size - got)) > 0)
        got += r;
    EXPECT_EQ(got, size);
    auto* whole = static_cast<char*>(mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, int(fd), 0));
    EXPECT_TRUE(whole != reinterpret_cast<char*>(-1));
    if (whole != reinterpret_cast<char*>(-1)) {
        EXPECT_EQ(memcmp(whole, data, size_t(size)), 0);
        munmap(whole, size_t(size));
    }
    auto* part = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, int(fd), 4096));
    if (part != reinterpret_cast<char*>(-1)) {
        EXPECT_EQ(memcmp(part, data + 4096, 4096), 0);
        munmap(part, 4096);
    }
    free(data);
    sys(NR_sys_close, fd);
}

TEST(sendfile_with_and_without_an_offset)
{
    long in = sys(NR_sys_open, "/tests/exec.d/plain", O_RDONLY);  // "0123456789"
    int fds[2];
    pipe(fds);
    long off = 2;
    EXPECT_EQ(sys(NR_sys_sendfile, fds[1], in, &off, 5), 5);
    EXPECT_EQ(off, 7);
    EXPECT_EQ(sys(NR_sys_lseek, in, 0, 1), 0);  // the file position stays
    EXPECT_EQ(sys(NR_sys_sendfile, fds[1], in, 0, 3), 3);
    EXPECT_EQ(sys(NR_sys_lseek, in, 0, 1), 3);
    char buf[9] = {};
    EXPECT_EQ(read(fds[0], buf, 8), 8);
    EXPECT_STREQ(buf, "23456012");
    EXPECT_EQ(sys(NR_sys_sendfile, fds[0], in, 0, 1), -EBADF);  // output not writable
    EXPECT_EQ(sys(NR_sys_sendfile, fds[1], fds[0], 0, 1), -EINVAL);  // input not from the cache
    close(fds[0]);
    close(fds[1]);
    sys(NR_sys_close, in);
}

TEST(shared_mapping_writes_reach_the_file)
{
    long fd = sys(NR_sys_open, "/tests/exec.d/shared", O_RDWR);  // "0123456789"
    // An earlier run in this boot changed the file: put the text back.
    EXPECT_EQ(sys(NR_sys_pwrite, fd, "0123456789", 10, 0), 10);
    auto* m = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0));
    EXPECT_TRUE(m != reinterpret_cast<char*>(-1));
    if (m == reinterpret_cast<char*>(-1))
        return;
    EXPECT_EQ(m[3], '3');
    m[0] = 'A';
    EXPECT_EQ(sys(NR_sys_msync, m, 4096, 4), 0);  // synchronous
    char buf[11] = {};
    sys(NR_sys_pread, fd, buf, 10, 0);
    EXPECT_STREQ(buf, "A123456789");
    // Invalidating alone writes dirty pages first: nothing is lost.
    m[1] = 'B';
    EXPECT_EQ(sys(NR_sys_msync, m, 4096, 2), 0);
    sys(NR_sys_pread, fd, buf, 10, 0);
    EXPECT_STREQ(buf, "AB23456789");
    EXPECT_EQ(m[1], 'B');  // read back through the mapping again
    EXPECT_EQ(sys(NR_sys_msync, m + 1, 4096, 0), -EINVAL);
    EXPECT_EQ(sys(NR_sys_msync, m, 4096, 8), -EINVAL);
    munmap(m, 4096);
    sys(NR_sys_close, fd);
}

TEST(shared_mapping_past_the_end_raises_sigbus)
{
    long fd = sys(NR_sys_open, "/tests/exec.d/short", O_RDWR);  // 10 bytes
    pid_t pid = fork();
    if (pid == 0) {
        auto* m = static_cast<volatile char*>(
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0));
        if (m == reinterpret_cast<volatile char*>(-1))
            _exit(2);
        if (m[9] != '9' || m[10] != 0)  // the rest of the last page reads as zeros
            _exit(3);
        (void)m[4096];
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status & 0x7f, SIGBUS);
    // A private mapping reads the page past the end like any other.
    pid = fork();
    if (pid == 0) {
        auto* m = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, int(fd), 0));
        _exit(m != reinterpret_cast<volatile char*>(-1) && m[4096] == 0 ? 0 : 1);
    }
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    sys(NR_sys_close, fd);
}

TEST(sparse_file_reads_zeros_and_syncs)
{
    sys(NR_sys_unlink, "sparse");
    long fd = sys(NR_sys_open, "sparse", O_CREAT | O_RDWR, 0644);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 100000, 0), 100000);
    EXPECT_EQ(sys(NR_sys_write, fd, "end", 3), 3);
    static char buf[8192];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 8192, 40000), 8192);
    bool zeros = true;
    for (char c : buf)
        zeros = zeros && c == 0;
    EXPECT_TRUE(zeros);
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 10, 99998), 5);
    EXPECT_EQ(buf[2], 'e');
    EXPECT_EQ(sys(NR_sys_fsync, fd), 0);
    sys(NR_sys_sync);
    sys(NR_sys_close, fd);
}

TEST(truncation_clears_the_rest_of_the_cached_page)
{
    static char buf[8192];
    memset(buf, 'x', sizeof(buf));
    write_file("trunc", buf, sizeof(buf), 0644);
    long fd = sys(NR_sys_open, "trunc", O_RDWR);
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 8192, 0), 8192);  // both pages cached
    EXPECT_EQ(sys(NR_sys_ftruncate, fd, 5000), 0);
    EXPECT_EQ(sys(NR_sys_pwrite, fd, "e", 1, 8191), 1);
    memset(buf, 'y', sizeof(buf));
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 8192, 0), 8192);
    EXPECT_EQ(buf[4999], 'x');
    bool zeros = true;
    for (int i = 5000; i < 8191; i++)
        zeros = zeros && buf[i] == 0;
    EXPECT_TRUE(zeros);
    EXPECT_EQ(buf[8191], 'e');
    sys(NR_sys_close, fd);
}

// A child that sets its core-size limit and dies of SIGSEGV; its status.
int crash_with_core_limit(long limit)
{
    sys(NR_sys_unlink, "core");
    pid_t pid = fork();
    if (pid == 0) {
        long rl[2] = {limit, limit};
        sys(NR_sys_setrlimit, 4, rl);
        static volatile unsigned long bad_address = 16;
        *reinterpret_cast<volatile int*>(bad_address) = 1;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(crash_writes_a_core_file_with_notes)
{
    int status = crash_with_core_limit(4095);
    EXPECT_EQ(status & 0x7f, SIGSEGV);
    EXPECT_EQ(status & 0x80, 0);
    EXPECT_EQ(sys(NR_sys_open, "core", O_RDONLY), -ENOENT);

    status = crash_with_core_limit(1 << 22);
    EXPECT_EQ(status & 0x7f, SIGSEGV);
    EXPECT_EQ(status & 0x80, 0x80);
    long fd = sys(NR_sys_open, "core", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    elf32_hdr eh;
    EXPECT_EQ(sys(NR_sys_read, fd, &eh, sizeof(eh)), long(sizeof(eh)));
    EXPECT_TRUE(elf_magic_ok(eh.e_ident));
    EXPECT_EQ(eh.e_type, ET_CORE);
    EXPECT_EQ(eh.e_machine, EM_386);
    EXPECT_EQ(eh.e_phoff, 52);
    EXPECT_EQ(eh.e_phentsize, 32);
    EXPECT_TRUE(eh.e_phnum >= 3);
    elf32_phdr note;
    EXPECT_EQ(sys(NR_sys_read, fd, &note, sizeof(note)), long(sizeof(note)));
    EXPECT_EQ(note.p_type, PT_NOTE);
    EXPECT_EQ(note.p_offset, 52 + 32 * eh.e_phnum);
    // Status, process information and task record; the coprocessor's
    // registers only after it was used.
    EXPECT_TRUE(note.p_filesz == 160 + 140 + 1240 || note.p_filesz == 160 + 140 + 1240 + 124);
    static char notes[2048];
    sys(NR_sys_pread, fd, notes, note.p_filesz, note.p_offset);
    unsigned types[4] = {};
    unsigned off = 0;
    for (int i = 0; i < 4 && off + 12 <= note.p_filesz; i++) {
        auto* n = reinterpret_cast<elf32_note*>(notes + off);
        types[i] = n->n_type;
        EXPECT_EQ(n->n_namesz, 4);
        EXPECT_EQ(memcmp(notes + off + 12, "CORE", 4), 0);
        off += 12 + 4 + ((n->n_descsz + 3) & ~3u);
    }
    EXPECT_EQ(off, note.p_filesz);
    EXPECT_EQ(types[0], NT_PRSTATUS);
    EXPECT_EQ(types[1], NT_PRPSINFO);
    EXPECT_EQ(types[2], NT_TASKSTRUCT);
    auto* st = reinterpret_cast<elf_prstatus*>(notes + 16);
    EXPECT_EQ(st->pr_cursig, SIGSEGV);
    // Every load segment's data starts on a page boundary after the notes.
    elf32_phdr seg;
    EXPECT_EQ(sys(NR_sys_read, fd, &seg, sizeof(seg)), long(sizeof(seg)));
    EXPECT_EQ(seg.p_type, PT_LOAD);
    EXPECT_EQ(seg.p_offset % 4096, 0);
    EXPECT_TRUE(seg.p_offset >= note.p_offset + note.p_filesz);
    sys(NR_sys_close, fd);
    sys(NR_sys_unlink, "core");
}

// "--core DEVICE": mounts the ext2 volume DEVICE on /mnt, leaves the core
// file of a crashing child there and unmounts it, for the host to judge.
int core_on_disk(const char* device)
{
    int failed = 0;
    if (sys(NR_sys_mount, device, "/mnt", "ext2", 0xC0ED0000ul, 0) != 0 || sys(NR_sys_chdir, "/mnt") != 0) {
        printf("exec: cannot mount %s on /mnt\n", device);
        failed++;
    } else {
        int status = crash_with_core_limit(1 << 22);
        if ((status & 0xff) != (0x80 | SIGSEGV)) {
            printf("exec: crash status %#x\n", status);
            failed++;
        }
        sys(NR_sys_chdir, "/");
        sys(NR_sys_sync);
        if (sys(NR_sys_umount, "/mnt") != 0)
            failed++;
    }
    printf("%d passed, %d failed\n", 1 - failed, failed);
    return failed;
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    if (argc > 1 && strncmp(argv[1], "--report", 8) == 0)
        return report(argc, argv, envp);
    if (argc > 2 && strcmp(argv[1], "--core") == 0)
        return core_on_disk(argv[2]);
    vfs::enter_scratch(DIR);
    return run_tests();
}
