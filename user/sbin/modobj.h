// The linking half of the module loader: reads an ELF32 relocatable
// object, lays its allocated sections out behind the module record and its
// name, and relocates them for the address the kernel reserved, resolving
// undefined symbols through the caller. No system call is made here, so the
// same code runs on the build machine to check it against the host linker.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace modobj {

constexpr int MAX_SECTIONS = 64;
constexpr int MAX_EXPORTS = 256;
constexpr int MAX_DEPS = 16;
constexpr int MAX_PARAMS = 32;
// The most values an array parameter may declare.
constexpr int MAX_PARAM_VALUES = 64;

// Names the loader looks for in an object.
constexpr const char INIT_NAME[] = "vemox_module_init";
constexpr const char CLEANUP_NAME[] = "vemox_module_cleanup";
constexpr const char CAN_UNLOAD_NAME[] = "vemox_module_can_unload";
// Resolves to the module's own record (the start of its image).
constexpr const char THIS_MODULE_NAME[] = "vemox_this_module";

struct section {
    const char* name;
    uint32_t offset;   // in the image; 0: not loaded
    uint32_t size;
    bool nobits;
    const uint8_t* data;
};

struct object {
    const uint8_t* file;
    size_t length;
    const char* shstrtab;
    int nsections;
    section sections[MAX_SECTIONS];
    // Where the parts of the image go: the record and name, the sections,
    // the strings given as parameters, the exports and their names, the
    // dependencies.
    uint32_t name_offset, params_offset, params_size, exports_offset, strings_offset, deps_offset, size;
    int nexports;
    uint32_t export_sym[MAX_EXPORTS];  // symbol indexes
    int ex_table;                       // section index of the exception table, or 0
    int nparams;
    const char* params[MAX_PARAMS];     // NAME=VALUE words, checked by set_params
};

// A parameter's declared type, "[MIN[-MAX]]LETTER": MIN to MAX values
// (one when no count is given) of a byte (b), 16-bit (h), int (i) or long
// (l) integer, or a string (s, the variable a char pointer).
struct param_type {
    char letter;
    int min, max;
};

// Reads a declared type; false when it is not one.
bool parse_type(const char* text, param_type* out);

// Calls fn with the name (not terminated: len bytes) and the declared type
// of each parameter the module's information declares ("parm_NAME=TYPE").
typedef void (*param_fn)(void* ctx, const char* name, size_t len, const char* type);
void for_each_param(const object* obj, param_fn fn, void* ctx);

// Resolves an undefined symbol: its value and the module providing it
// (0 for the kernel, otherwise the address of the module record); false
// when nothing exports it.
typedef bool (*resolver)(void* ctx, const char* name, uint32_t* value, uint32_t* provider);

// Parses the object and computes the layout for a module of that name. 0,
// or -1 with a message in err.
int prepare(object* obj, const uint8_t* file, size_t length, const char* module_name, char* err,
            size_t errlen);

// Takes NAME=VALUE words for the parameters the module declares (after
// prepare): each must name a declared parameter and its variable, and give
// values of its type (integers in C notation, comma-separated for arrays)
// within its range: a byte 0 to 255, a 16-bit integer -32768 to 32767, an
// int or long -2147483648 to 2147483647.
// Room for the string values is added to the image; build writes the
// values into the variables, so that the module's start-up sees them. The
// words are kept, not copied. 0, or -1 with a message naming the word.
int set_params(object* obj, int nwords, const char* const* words, char* err, size_t errlen);

// Builds the image (obj->size bytes, zeroed by the caller) for the base
// address: sections relocated, the record, the name, the export table and
// the dependencies on the modules whose symbols were used. flags go into
// the record, the parameters given to set_params written into their
// variables. 0, or -1 with a message in err.
int build(const object* obj, uint8_t* image, uint32_t base, const char* module_name, unsigned long flags,
          resolver resolve, void* ctx, char* err, size_t errlen);

}  // namespace modobj
