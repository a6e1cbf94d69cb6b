// Pipes and FIFOs: the operations shared by both and the pipe creation.
#pragma once
#include <vemox/fs.h>

// Writes of up to PIPE_BUF bytes are atomic; it is also the buffer size.
constexpr unsigned PIPE_BUF = 4096;

extern file_operations read_pipe_fops, write_pipe_fops, rdwr_pipe_fops;
extern file_operations read_fifo_fops, write_fifo_fops, rdwr_fifo_fops, connecting_fifo_fops, def_fifo_fops;
extern inode_operations pipe_inode_operations, fifo_inode_operations;

ssize_t pipe_read(file* filp, char* buf, size_t count, s64* ppos);
ssize_t pipe_write(file* filp, const char* buf, size_t count, s64* ppos);
int pipe_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
unsigned int pipe_poll(file* filp, poll_table_struct* wait);

// Creates a pipe: fd[0] the read end, fd[1] the write end. 0, -ENFILE,
// -ENOMEM or the descriptor error.
int do_pipe(int* fd);
// Makes an inode of a file system a FIFO (no page until first opened).
void init_fifo(inode* i);
