// The sysctl tree: kernel tunables and counters as numbered and named rows,
// reached by the sysctl call (a vector of numbers, binary values) and as
// text files under /proc/sys. Subsystems add subtrees by registering tables.
#pragma once
#include <vemox/types.h>

struct file;
struct proc_entry;
struct ctl_table;

typedef int proc_handler_t(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
typedef int ctl_handler_t(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp,
                        void* newval, size_t newlen, void** context);

// One row; a table ends with a row whose number is 0.
struct ctl_table {
    int ctl_name;               // -1 matches any number
    const char* procname;       // null: no /proc file
    void* data;
    int maxlen;
    mode_t mode;
    ctl_table* child;
    proc_handler_t* proc_handler;
    ctl_handler_t* strategy;
    proc_entry* de;
    void* extra1;               // minimum array of the min/max handlers
    void* extra2;               // maximum array
};

struct ctl_table_header {
    ctl_table* table;
    ctl_table_header* prev;
    ctl_table_header* next;
};

// The argument record of the sysctl call.
struct sysctl_args {
    int* name;
    int nlen;
    void* oldval;
    size_t* oldlenp;
    void* newval;
    size_t newlen;
    unsigned long unused[4];
};
static_assert(sizeof(sysctl_args) == 40);

constexpr int CTL_MAXNAME = 10;

ctl_table_header* register_sysctl_table(ctl_table* table, int insert_at_head);
void unregister_sysctl_table(ctl_table_header* header);
void register_proc_table(ctl_table* table, proc_entry* root);
void unregister_proc_table(ctl_table* table, proc_entry* root);

// Text handlers of /proc/sys files.
int proc_dostring(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
int proc_dointvec(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
int proc_dointvec_minmax(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
int proc_dointvec_jiffies(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);

// Handlers of the core rows only: the host-name strings under uts_sem,
// and cap-bound (process 1 sets it, others can only remove bits).
int proc_doutsstring(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
int proc_dointvec_bset(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);

// Binary strategies.
int sysctl_string(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                  size_t newlen, void** context);
int sysctl_intvec(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                  size_t newlen, void** context);

int sysctl_jiffies(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                   size_t newlen, void** context);

// The r/w/x test of a row's mode for the current task: 0 or -EACCES.
int sysctl_test_perm(int mode, int op);

extern "C" long sys_sysctl(sysctl_args* args);

// The network core's subtree ("net").
extern ctl_table net_table[];

// General strategy routines for a value held outside a row: a new value
// needs rdwr (-EPERM); a reader's buffer must hold the whole value
// (-ENOMEM), whose length is stored back. A string's new length must stay
// below max, an integer's is 4, a record's is its length (-EINVAL).
int do_string(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, char* data, size_t max);
int do_int(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, int* data);
int do_struct(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, void* data, size_t len);
