// Interpreter scripts: a file starting with "#!" runs the interpreter its
// first line names, with the script's path as an argument. One level only:
// an interpreter that is itself a script is refused.
#include <vemox/binfmts.h>
#include <vemox/fs.h>
#include <vemox/string.h>
#include <uapi/errno.h>

int load_script(binprm* bprm, register_frame* regs)
{
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->sh_bang)
        return -ENOEXEC;
    bprm->sh_bang = 1;
    dput(bprm->dentry);
    bprm->dentry = nullptr;

    char *interp, *i_name, *i_arg;
    if (int retval = parse_script_line(bprm->buf, &interp, &i_name, &i_arg))
        return retval;
    // The header buffer is read again for the interpreter below.
    char path[BINPRM_BUF_SIZE];
    strcpy(path, interp);

    // argv becomes: interpreter name, [argument], script path, then the
    // caller's arguments from the second on.
    remove_arg_zero(bprm);
    long p = copy_strings(1, &bprm->filename, bprm->page, bprm->p, 2);
    bprm->argc++;
    if (i_arg) {
        p = copy_strings(1, &i_arg, bprm->page, p, 2);
        bprm->argc++;
    }
    p = copy_strings(1, &i_name, bprm->page, p, 2);
    bprm->argc++;
    if (p < 0)
        return static_cast<int>(p);
    if (!p)
        return -E2BIG;
    bprm->p = static_cast<unsigned long>(p);

    dentry* d = open_namei(path, 0, 0);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    bprm->dentry = d;
    if (int retval = prepare_binprm(bprm); retval < 0)
        return retval;
    return search_binary_handler(bprm, regs);
}

namespace {
binfmt script_format = {nullptr, nullptr, load_script, nullptr, nullptr};
}

int init_script_binfmt() { return register_binfmt(&script_format); }
