// Runs the loader's linking half on the build machine (under the user-mode
// emulator): modobj_dump OBJECT NAME BASE OUT [SYMBOL=VALUE]... writes the
// image built for BASE to OUT and prints "section OFFSET SIZE NAME" for each
// loaded section, so that the host linker's result can be compared.
#include "../sbin/modfile.h"
#include "../sbin/modobj.h"
#include <vemox.h>

namespace {

int nsyms;
char** syms;

bool resolve(void*, const char* name, uint32_t* value, uint32_t* provider)
{
    size_t n = strlen(name);
    for (int i = 0; i < nsyms; i++) {
        if (!strncmp(syms[i], name, n) && syms[i][n] == '=') {
            *value = uint32_t(strtol(syms[i] + n + 1, nullptr, 0));
            *provider = 0;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 5) {
        dprintf(2, "usage: %s OBJECT NAME BASE OUT [SYMBOL=VALUE]...\n", program_name);
        return 2;
    }
    syms = argv + 5;
    nsyms = argc - 5;
    size_t length;
    uint8_t* file = read_module_file(argv[1], &length);
    if (!file)
        return report_error(argv[1]);
    static modobj::object obj;
    char err[160];
    if (modobj::prepare(&obj, file, length, argv[2], err, sizeof(err))) {
        dprintf(2, "%s\n", err);
        return 1;
    }
    auto* image = static_cast<uint8_t*>(calloc(1, obj.size));
    uint32_t base = uint32_t(strtol(argv[3], nullptr, 0));
    if (modobj::build(&obj, image, base, argv[2], 0, resolve, nullptr, err, sizeof(err))) {
        dprintf(2, "%s\n", err);
        return 1;
    }
    int out = open(argv[4], 01 | 0100 | 01000, 0644);
    if (out < 0 || write(out, image, obj.size) != long(obj.size))
        return report_error(argv[4]);
    for (int i = 0; i < obj.nsections; i++)
        if (obj.sections[i].offset)
            printf("section %u %u %s\n", obj.sections[i].offset, obj.sections[i].size, obj.sections[i].name);
    return 0;
}
