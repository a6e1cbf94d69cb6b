// modlist: one line per loaded module, newest first: its name, size, use
// count ("-" for a module that keeps its own) and state as the kernel
// reports them, and the modules using it.
// modlist -p OBJECT...: the parameters each module object declares, which
// modload takes as NAME=VALUE: name, type, and the declared type ("OBJECT:
// no parameters" for one that declares none).
#include "modcalls.h"
#include "modfile.h"
#include "modobj.h"
#include <vemox.h>
#include "options.h"

namespace {

// A declared parameter's line.
void print_param(void*, const char* name, size_t len, const char* type)
{
    static const char* const words[][2] = {
        {"byte", "bytes"},     {"short integer", "short integers"}, {"integer", "integers"},
        {"long integer", "long integers"}, {"string", "strings"},
    };
    modobj::param_type t;
    char what[48] = "(not understood)";
    if (modobj::parse_type(type, &t)) {
        const char* const* w = words[strchr("bhils", t.letter) - "bhils"];
        if (t.min == 1 && t.max == 1)
            snprintf(what, sizeof(what), "%s", w[0]);
        else if (t.min == t.max)
            snprintf(what, sizeof(what), "%d %s", t.min, w[1]);
        else
            snprintf(what, sizeof(what), "%d to %d %s", t.min, t.max, w[1]);
    }
    printf("%-20.*s %-24s %s\n", int(len), name, what, type);
}

// How many parameters an object declares.
int count_params(const modobj::object* obj)
{
    int n = 0;
    modobj::for_each_param(
        obj, [](void* ctx, const char*, size_t, const char*) { ++*static_cast<int*>(ctx); }, &n);
    return n;
}

// The parameters of each object named, or that it declares none; 1 when
// one could not be read.
int list_params(int count, char** paths)
{
    static modobj::object obj;
    int status = 0;
    for (int i = 0; i < count; i++) {
        size_t length;
        uint8_t* file = read_module_file(paths[i], &length);
        char err[160];
        if (!file) {
            status = report_error(paths[i]);
            continue;
        }
        if (modobj::prepare(&obj, file, length, "module", err, sizeof(err))) {
            dprintf(2, "%s: %s: %s\n", program_name, paths[i], err);
            status = 1;
        } else if (!count_params(&obj)) {
            printf("%s%s: no parameters\n", i ? "\n" : "", paths[i]);
        } else {
            if (count > 1)
                printf("%s%s:\n", i ? "\n" : "", paths[i]);
            modobj::for_each_param(&obj, print_param, nullptr);
        }
        free(file);
    }
    return status;
}

char names[4096], refs[4096];

// The state words of a module's flags.
const char* state(unsigned long flags)
{
    if (flags & MOD_DELETED)
        return "deleted";
    if (flags & MOD_RUNNING)
        return flags & MOD_AUTOCLEAN ? "running autoclean" : "running";
    if (flags & MOD_INITIALIZING)
        return "initializing";
    return "uninitialized";
}

}  // namespace

int main(int argc, char** argv, char**)
{
    option_scan o;
    options_start(&o, argc, argv, "p", "modlist [-p OBJECT...]");
    bool params = false;
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        params = true;
    }
    if (params != (o.count > 0))
        return usage_error(o.usage);
    if (params)
        return list_params(o.count, argv + 1);
    unsigned long count;
    long r = mod_query(nullptr, QM_MODULES, names, sizeof(names), &count);
    if (r < 0) {
        errno = int(-r);
        return report_error("query");
    }
    printf("%-20s %8s %5s  %s\n", "Module", "Size", "Used", "State");
    const char* name = names;
    for (unsigned long i = 0; i < count; i++, name += strlen(name) + 1) {
        module_info info;
        unsigned long n;
        if (mod_query(name, QM_INFO, &info, sizeof(info), &n) < 0)
            continue;
        // A module with its own unload check has no count the kernel
        // knows (-1): it says itself whether it is in use.
        char used[16] = "-";
        if (info.usecount >= 0)
            snprintf(used, sizeof(used), "%ld", info.usecount);
        printf("%-20s %8lu %5s  %s", name, info.size, used, state(info.flags));
        if (mod_query(name, QM_REFS, refs, sizeof(refs), &n) == 0 && n) {
            printf(" [");
            const char* ref = refs;
            for (unsigned long k = 0; k < n; k++, ref += strlen(ref) + 1)
                printf(k ? " %s" : "%s", ref);
            printf("]");
        }
        printf("\n");
    }
    return 0;
}
