// Regular files: read and mapped through the page cache over isofs_bmap.
#include "isofs.h"
#include <vemox/pagemap.h>

file_operations isofs_file_operations = {
    nullptr,            // llseek
    generic_file_read,  // read
    nullptr,            // write
    nullptr,            // readdir
    nullptr,            // poll
    nullptr,            // ioctl
    generic_file_mmap,  // mmap
    nullptr,            // open
    nullptr,            // close
    nullptr,            // release
    nullptr,            // fsync
    nullptr,            // fasync
    nullptr,            // check_media_change
    nullptr,            // revalidate
    nullptr,            // lock
};

inode_operations isofs_file_inode_operations = {
    &isofs_file_operations,  // default_file_ops
    nullptr,                 // create
    nullptr,                 // lookup
    nullptr,                 // link
    nullptr,                 // unlink
    nullptr,                 // symlink
    nullptr,                 // mkdir
    nullptr,                 // rmdir
    nullptr,                 // mknod
    nullptr,                 // rename
    nullptr,                 // readlink
    nullptr,                 // follow_link
    generic_readpage,        // readpage
    nullptr,                 // writepage
    isofs_bmap,              // bmap
    nullptr,                 // truncate
    nullptr,                 // permission
    nullptr,                 // smap
    nullptr,                 // updatepage
    nullptr,                 // revalidate
};
