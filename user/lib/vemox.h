// The runtime of programs that run on Vemox: system calls (failures return
// -1 with the error number in errno), formatted output, a small allocator
// over brk and process start-up. Freestanding: no host header is involved;
// constants and records come from include/uapi/.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <uapi/dirent.h>
#include <uapi/errno.h>
#include <uapi/mode.h>
#include <uapi/resource.h>
#include <uapi/socket.h>
#include <uapi/stat.h>
#include <uapi/statfs.h>
#include <uapi/time.h>
#include <vemox/string.h>
#include <vemox/ctype.h>

typedef long ssize_t;
typedef long off_t;
typedef int pid_t;

extern "C" {
extern int errno;
extern char** environ;

// Processes.
[[noreturn]] void _exit(int status);
[[noreturn]] void exit(int status);
pid_t fork();
pid_t vfork();
int execve(const char* path, char* const argv[], char* const envp[]);
pid_t waitpid(pid_t pid, int* status, int options);
pid_t wait4(pid_t pid, int* status, int options, void* rusage);
pid_t getpid();
pid_t getppid();
int kill(pid_t pid, int sig);
pid_t setsid();
int setpgid(pid_t pid, pid_t pgid);
unsigned getuid();
unsigned geteuid();
unsigned getgid();
unsigned getegid();
int pause();
unsigned alarm(unsigned seconds);
pid_t getpgrp();
pid_t getsid(pid_t pid);
// The foreground process group of a terminal.
int tcsetpgrp(int fd, pid_t pgrp);
pid_t tcgetpgrp(int fd);
// Sets a signal's disposition: a handler, or 0 (default) or 1 (ignore).
int set_signal(int sig, unsigned long handler);
// Ends the process by sig with its default action, as if it had never been
// caught: a program that catches ^C to clean up ends by it after, so that
// the shell that ran it stops the rest of its line. From a handler too.
[[noreturn]] void end_by_signal(int sig);
int nanosleep(const timespec* req, timespec* rem);

// Files.
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int open(const char* path, int flags, int mode = 0);
int close(int fd);
off_t lseek(int fd, off_t offset, int whence);
int dup(int fd);
int dup2(int oldfd, int newfd);
int pipe(int fds[2]);
int ioctl(int fd, unsigned long request, unsigned long arg);
int fcntl(int fd, int cmd, long arg);
int chdir(const char* path);
int mkdir(const char* path, int mode);
int rmdir(const char* path);
int unlink(const char* path);
int link(const char* from, const char* to);
int symlink(const char* from, const char* to);
int rename(const char* from, const char* to);
int mknod(const char* path, int mode, unsigned dev);
char* getcwd(char* buf, size_t size);
int mount(const char* dev, const char* dir, const char* type, unsigned long flags, const void* data);
int umount(const char* dir);
void sync();
int chmod(const char* path, int mode);
int chown(const char* path, unsigned uid, unsigned gid);
int lchown(const char* path, unsigned uid, unsigned gid);
// Sets the access and change times; nullptr means now.
int utime(const char* path, const long* times);
int statfs(const char* path, kstatfs* buf);
int fsync(int fd);
int umask(int mask);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
ssize_t readlink(const char* path, char* buf, size_t size);
// Fills buf with directory records (dirent_record); 0 at the end.
int getdents(int fd, void* buf, unsigned count);

// Memory.
int brk(void* end);
void* sbrk(long increment);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);

// Machine.
int reboot(int magic1, int magic2, int cmd, void* arg);
int ioperm(unsigned long from, unsigned long num, int on);
int iopl(int level);
int uname(new_utsname* name);
int sethostname(const char* name, int len);
// The clock, in seconds and microseconds since 1970-01-01 00:00:00 UTC.
int gettimeofday(timeval* tv, time_zone* tz);
int settimeofday(const timeval* tv, const time_zone* tz);
// The kernel log: read, read and clear, and so on by type.
int syslog(int type, char* buf, int len);

// Output: the whole text goes to the descriptor or the call fails.
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dprintf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vdprintf(int fd, const char* fmt, va_list ap);
// Bounded formatting into a buffer (the kernel's own formatter).
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int puts(const char* s);
// Writes all n bytes, retrying after short writes and interrupted calls;
// returns n, or -1 (a failure on standard output is kept in stdout_error).
int write_all(int fd, const char* s, size_t n);
const char* strerror(int error);
// The two forms of cp, mv and ln: "FROM TO", or "FROM... DIRECTORY" where
// each FROM goes into DIRECTORY under its last name. Calls act for each
// pair and returns their statuses ORed (count is at least 2).
int each_target(int count, char** names, int (*act)(const char* from, const char* to));
// Looks a program up as the shell does: a name with a '/' is a path; any
// other is looked for in each directory of `dirs` (colon-separated,
// "/bin:/sbin" when null), and the first that holds a file of that name
// wins. Writes the path into `path`; false (errno ENOENT or ENAMETOOLONG)
// when no directory holds it.
bool find_program(const char* name, const char* dirs, char* path, size_t size);
// Reads a small file whole into buf, closed by a NUL; returns its length,
// or -1 with errno set.
long read_file_text(const char* path, char* buf, size_t size);
// The same from an open descriptor, read from where it stands.
long read_fd_text(int fd, char* buf, size_t size);
// What /proc/mounts lists of a mounted file system: words of its line, the
// device and the directory decoded (the table writes a space, tab, newline
// or backslash in them as \040, \011, \012 or \134).
struct mount_entry {
    char* device;
    char* dir;
    char* type;
};
// Reads /proc/mounts into text and fills at most room entries, in the
// order the file systems were mounted, with words in text; returns how
// many, or -1 with errno set when /proc/mounts cannot be read.
int read_mounts(char* text, size_t size, mount_entry* entries, int room);
// A file whole, closed by a NUL, in a buffer from malloc (a read error
// ends it early); nullptr when the file does not open.
char* read_whole_file(const char* path);

// The first error of formatted output to standard output, or 0. A program
// that ends with status 0 after such an error is reported by exit and
// ends with status 1.
extern int stdout_error;
// Reports a failed call on standard error as "program: what: error text",
// with errno kept; returns 1, the exit status of a failed program.
int report_error(const char* what);

// Sockets, through socketcall (102). socketcall itself passes any call
// number and argument block as given.
int socketcall(int call, unsigned long* args);
int socket(int family, int type, int protocol);
int socketpair(int family, int type, int protocol, int fds[2]);
int bind(int fd, const sockaddr* addr, int len);
int connect(int fd, const sockaddr* addr, int len);
int listen(int fd, int backlog);
int accept(int fd, sockaddr* addr, int* len);
int getsockname(int fd, sockaddr* addr, int* len);
int getpeername(int fd, sockaddr* addr, int* len);
ssize_t send(int fd, const void* buf, size_t len, unsigned flags);
ssize_t recv(int fd, void* buf, size_t len, unsigned flags);
ssize_t sendto(int fd, const void* buf, size_t len, unsigned flags, const sockaddr* to, int tolen);
ssize_t recvfrom(int fd, void* buf, size_t len, unsigned flags, sockaddr* from, int* fromlen);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int name, const void* val, int len);
int getsockopt(int fd, int level, int name, void* val, int* len);
ssize_t sendmsg(int fd, const msghdr* msg, unsigned flags);
ssize_t recvmsg(int fd, msghdr* msg, unsigned flags);

// Memory allocation over brk. Freed blocks are kept on a list and reused.
void* malloc(size_t size);
void* calloc(size_t n, size_t size);
void* realloc(void* p, size_t size);
void free(void* p);

char* getenv(const char* name);
int atoi(const char* s);
// Base 0 takes the base from a 0 or 0x prefix.
long strtol(const char* s, char** end, int base);
}

// The program's name for messages: the last part of argv[0].
extern const char* program_name;

// main receives the usual three arguments.
int main(int argc, char** argv, char** envp);
