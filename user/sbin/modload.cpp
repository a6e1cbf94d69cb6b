// modload [-k] OBJECT [NAME] [PARAMETER=VALUE]...: links a module object
// against the kernel's exports and the symbols of loaded modules and loads
// it. The name is the object's file name without directory and ".o" unless
// given; -k marks the module auto-clean (removed automatically once
// unused). Each PARAMETER=VALUE sets a parameter the module declares
// (modlist -p lists them) before its start-up runs; one that is not
// declared, or a value not of its type or outside its range, loads
// nothing. --help says all this.
#include "modcalls.h"
#include "modfile.h"
#include "modobj.h"
#include <vemox.h>
#include "options.h"

namespace {

const char USAGE[] = "modload [-k] OBJECT [NAME] [PARAMETER=VALUE]...";

const char HELP[] =
    "Links the module object file OBJECT (such as /lib/modules/kernel-smp/testmod.o)\n"
    "against the kernel and the loaded modules, and starts it.\n"
    "  -k               auto-clean: the module is removed once it is unused\n"
    "  NAME             the name the module is loaded under: the word after OBJECT\n"
    "                   when it has no '=' (so a forgotten '=' becomes the name);\n"
    "                   without it, OBJECT's file name without directory and \".o\"\n"
    "  PARAMETER=VALUE  sets a parameter the module declares (modlist -p OBJECT\n"
    "                   lists them) before it starts: integers in C notation\n"
    "                   (12, -3, 0x1f, 017) within the type's range (byte 0..255,\n"
    "                   short -32768..32767, integer and long\n"
    "                   -2147483648..2147483647), strings as written, arrays\n"
    "                   comma-separated; any other word loads nothing\n"
    "A module whose start-up fails is not loaded; the error is its own (for a\n"
    "driver that finds no device, \"No such device\").\n";

kernel_sym* table;
long ntable;

// Exported names of the kernel and the loaded modules: "#name" entries
// start each module's symbols (the kernel's has an empty name).
bool resolve(void*, const char* name, uint32_t* value, uint32_t* provider)
{
    uint32_t owner = 0;
    for (long i = 0; i < ntable; i++) {
        if (table[i].name[0] == '#') {
            owner = table[i].name[1] ? uint32_t(table[i].value) : 0;
            continue;
        }
        if (!strcmp(table[i].name, name)) {
            *value = uint32_t(table[i].value);
            *provider = owner;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        printf("usage: %s\n%s", USAGE, HELP);
        return 0;
    }
    unsigned long flags = 0;
    option_scan o;
    options_start(&o, argc, argv, "k", USAGE);
    while (int c = next_option(&o)) {
        if (c == '?') {
            dprintf(2, "(modload --help says more)\n");
            return 2;
        }
        flags |= MOD_AUTOCLEAN;
    }
    argc = o.count + 1;
    int a = 1;
    if (a >= argc) {
        dprintf(2, "usage: %s\n(modload --help says more)\n", USAGE);
        return 2;
    }
    const char* path = argv[a++];
    // A module name has no '=': the word after the object is the name
    // unless it sets a parameter.
    const char* given = a < argc && !strchr(argv[a], '=') ? argv[a++] : nullptr;
    for (int i = a; i < argc; i++) {
        if (!strchr(argv[i], '=')) {
            dprintf(2, "usage: %s\n(modload --help says more)\n", USAGE);
            return 2;
        }
    }
    char name[64];
    if (given) {
        snprintf(name, sizeof(name), "%s", given);
    } else {
        const char* base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        snprintf(name, sizeof(name), "%s", base);
        size_t n = strlen(name);
        if (n > 2 && !strcmp(name + n - 2, ".o"))
            name[n - 2] = 0;
    }

    size_t length;
    uint8_t* file = read_module_file(path, &length);
    if (!file)
        return report_error(path);

    char err[160];
    static modobj::object obj;
    if (modobj::prepare(&obj, file, length, name, err, sizeof(err)) ||
        modobj::set_params(&obj, argc - a, argv + a, err, sizeof(err))) {
        dprintf(2, "%s: %s: %s\n", program_name, path, err);
        return 1;
    }
    ntable = mod_get_kernel_syms(nullptr);
    table = static_cast<kernel_sym*>(malloc(ntable * sizeof(kernel_sym)));
    if (!table)
        return report_error("memory");
    ntable = mod_get_kernel_syms(table);

    long base = mod_create(name, obj.size);
    if (base < 0 && base > -4096) {
        errno = int(-base);
        return report_error(name);
    }
    auto* image = static_cast<uint8_t*>(calloc(1, obj.size));
    if (!image)
        return report_error("memory");
    if (modobj::build(&obj, image, uint32_t(base), name, flags, resolve, nullptr, err, sizeof(err))) {
        dprintf(2, "%s: %s: %s\n", program_name, path, err);
        mod_delete(name);
        return 1;
    }
    long r = mod_init(name, image);
    if (r < 0) {
        errno = int(-r);
        report_error(name);
        mod_delete(name);
        return 1;
    }
    return 0;
}
