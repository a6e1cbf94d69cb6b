// Shows the status record of each file named (symbolic links themselves).
#include "dates.h"
#include "options.h"

namespace {

const char* type_name(unsigned mode)
{
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISCHR(mode)) return "character special file";
    if (S_ISBLK(mode)) return "block special file";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    return "unknown";
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "stat FILE...");
    if (argc < 0)
        return 2;
    if (argc < 2)
        return usage_error("stat FILE...");
    int status = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (lstat(argv[i], &st) < 0) {
            status = report_error(argv[i]);
            continue;
        }
        printf("  File: %s\n", argv[i]);
        printf("  Size: %lu\tBlocks: %lu\tIO Block: %lu\t%s\n", st.st_size, st.st_blocks,
               st.st_blksize, type_name(st.st_mode));
        printf("Device: %u,%u\tInode: %lu\tLinks: %u", st.st_dev >> 8, st.st_dev & 0xff,
               st.st_ino, st.st_nlink);
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            printf("\tDevice type: %u,%u", st.st_rdev >> 8, st.st_rdev & 0xff);
        printf("\nAccess: %04o\tUid: %u\tGid: %u\n", st.st_mode & 07777, st.st_uid, st.st_gid);
        char atime[20], mtime[20], ctime[20];
        date_text(long(st.st_atime), atime);
        date_text(long(st.st_mtime), mtime);
        date_text(long(st.st_ctime), ctime);
        printf("Access: %s\nModify: %s\nChange: %s\n", atime, mtime, ctime);
    }
    return status;
}
