// The linking half of the module loader (see modobj.h).
#include "modobj.h"
#include <vemox.h>
#include <vemox/module.h>

namespace modobj {

namespace {

// The ELF32 records of a relocatable object.
struct ehdr {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(ehdr) == 52);
struct shdr {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(shdr) == 40);
struct sym {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};
static_assert(sizeof(sym) == 16);
struct rel {
    uint32_t offset, info;
};
static_assert(sizeof(rel) == 8);

constexpr uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr uint8_t STB_LOCAL = 0, STT_SECTION = 3, STT_FILE = 4;
constexpr uint32_t R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_PLT32 = 4;

uint32_t align_up(uint32_t v, uint32_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

const shdr* sh(const object* obj, int i)
{
    auto* e = reinterpret_cast<const ehdr*>(obj->file);
    return reinterpret_cast<const shdr*>(obj->file + e->shoff) + i;
}

// The symbol table and its strings.
struct symtab {
    const sym* syms = nullptr;
    uint32_t count = 0;
    const char* strings = nullptr;
};

symtab find_symtab(const object* obj)
{
    symtab t;
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        if (s->type == SHT_SYMTAB) {
            t.syms = reinterpret_cast<const sym*>(obj->file + s->offset);
            t.count = s->size / sizeof(sym);
            t.strings = reinterpret_cast<const char*>(obj->file + sh(obj, int(s->link))->offset);
        }
    }
    return t;
}

bool is_export(const sym& s) { return (s.info >> 4) != STB_LOCAL && s.shndx != SHN_UNDEF; }

int fail(char* err, size_t errlen, const char* what, const char* name = "")
{
    snprintf(err, errlen, "%s%s", what, name);
    return -1;
}

// A message naming the field of the object that is out of range.
__attribute__((format(printf, 3, 4))) int failf(char* err, size_t errlen, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
    return -1;
}

// Whether a string table of the file holds a terminated name at offset.
bool name_in(const object* obj, const shdr* table, uint32_t offset)
{
    if (table->type == SHT_NOBITS || offset >= table->size)
        return false;
    return memchr(obj->file + table->offset + offset, 0, table->size - offset) != nullptr;
}

bool is_entry(const char* name)
{
    return !strcmp(name, INIT_NAME) || !strcmp(name, CLEANUP_NAME) || !strcmp(name, CAN_UNLOAD_NAME);
}

// Every symbol names a section that exists and lies inside it; the entry
// points lie inside code. A value past its section would be relocated into
// whatever follows it in the image (or, wrapping, before it).
int check_symbols(const object* obj, const shdr* symtab_sh, char* err, size_t errlen)
{
    const shdr* strtab = sh(obj, int(symtab_sh->link));
    auto* syms = reinterpret_cast<const sym*>(obj->file + symtab_sh->offset);
    uint32_t count = symtab_sh->size / sizeof(sym);
    for (uint32_t i = 1; i < count; i++) {
        const sym& s = syms[i];
        if (!name_in(obj, strtab, s.name))
            return failf(err, errlen, "symbol %u: st_name %#x outside the string table", i, s.name);
        const char* name = reinterpret_cast<const char*>(obj->file + strtab->offset + s.name);
        if (s.shndx == SHN_UNDEF || s.shndx == SHN_ABS || s.shndx == SHN_COMMON)
            continue;
        if (s.shndx >= SHN_LORESERVE || s.shndx >= obj->nsections)
            return failf(err, errlen, "symbol %s: st_shndx %u names no section", name, s.shndx);
        const shdr* in = sh(obj, s.shndx);
        if (s.value > in->size)
            return failf(err, errlen, "symbol %s: st_value %#x outside section %s (sh_size %#x)", name, s.value,
                         obj->sections[s.shndx].name, in->size);
        if ((s.info >> 4) != STB_LOCAL && is_entry(name) &&
            (!(in->flags & SHF_EXECINSTR) || !(in->flags & SHF_ALLOC) || s.value >= in->size))
            return failf(err, errlen, "symbol %s: st_value %#x is not inside the code of section %s", name,
                         s.value, obj->sections[s.shndx].name);
    }
    return 0;
}

// Debugging information is not loaded, and neither are the relocations
// that apply to it.
bool is_debug(const char* name) { return !strncmp(name, ".debug", 6); }

// Every relocation section applies to a section that is loaded: skipping
// one whose target is not would leave the code it was meant for
// unrelocated.
int check_relocation_targets(const object* obj, char* err, size_t errlen)
{
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        if (s->type != SHT_REL)
            continue;
        if (!s->info)
            return failf(err, errlen, "section %s: sh_info 0 names no section to relocate", obj->sections[i].name);
        const char* target = obj->sections[s->info].name;
        if (!(sh(obj, int(s->info))->flags & SHF_ALLOC) && !is_debug(target))
            return failf(err, errlen, "section %s: sh_info %u names %s, which is not loaded (no SHF_ALLOC)",
                         obj->sections[i].name, s->info, target);
    }
    return 0;
}

// The parts after the sections, behind the strings given as parameters.
void lay_out_tail(object* obj, uint32_t strings)
{
    // At least one byte after the sections and strings: an exception
    // table must end below the end of the image.
    obj->exports_offset = align_up(obj->params_offset + obj->params_size + 1, 4);
    obj->strings_offset = obj->exports_offset + 8 * obj->nexports;
    obj->deps_offset = align_up(obj->strings_offset + strings, 4);
    obj->size = obj->deps_offset + 12 * MAX_DEPS;
}

// The bytes of the export names.
uint32_t export_strings(const object* obj)
{
    symtab t = find_symtab(obj);
    uint32_t n = 0;
    for (int i = 0; i < obj->nexports; i++)
        n += uint32_t(strlen(t.strings + t.syms[obj->export_sym[i]].name)) + 1;
    return n;
}

}  // namespace

int prepare(object* obj, const uint8_t* file, size_t length, const char* module_name, char* err,
            size_t errlen)
{
    auto* e = reinterpret_cast<const ehdr*>(file);
    if (length < sizeof(ehdr) || memcmp(e->ident, "\177ELF", 4) || e->ident[4] != 1 || e->type != 1 ||
        e->machine != 3 || e->shentsize != sizeof(shdr))
        return fail(err, errlen, "not an ELF32 relocatable object for this processor");
    if (e->shnum > MAX_SECTIONS || e->shoff + uint64_t(e->shnum) * sizeof(shdr) > length ||
        e->shstrndx >= e->shnum)
        return fail(err, errlen, "bad section table");
    memset(obj, 0, sizeof(*obj));
    obj->file = file;
    obj->length = length;
    obj->nsections = e->shnum;
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        if (s->type != SHT_NOBITS && uint64_t(s->offset) + s->size > length)
            return fail(err, errlen, "section beyond the end of the file");
    }
    const shdr* names = sh(obj, e->shstrndx);
    obj->shstrtab = reinterpret_cast<const char*>(file + names->offset);
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        if (!name_in(obj, names, s->name))
            return failf(err, errlen, "section %d: sh_name %#x outside the section names", i, s->name);
        obj->sections[i].name = obj->shstrtab + s->name;
        if ((s->type == SHT_SYMTAB || s->type == SHT_REL) && s->link >= uint32_t(obj->nsections))
            return failf(err, errlen, "section %s: sh_link %u names no section", obj->sections[i].name, s->link);
        if (s->type == SHT_REL && s->info >= uint32_t(obj->nsections))
            return failf(err, errlen, "section %s: sh_info %u names no section", obj->sections[i].name, s->info);
    }
    if (check_relocation_targets(obj, err, errlen))
        return -1;

    // The record, the name, then each allocated section at its alignment.
    obj->name_offset = sizeof(module);
    uint32_t off = align_up(obj->name_offset + uint32_t(strlen(module_name)) + 1, 16);
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        section* out = &obj->sections[i];
        if (s->type == SHT_RELA)
            return fail(err, errlen, "relocations with addends are not used on this processor");
        if (!(s->flags & SHF_ALLOC) || !s->size)
            continue;
        // The image's offsets are 32-bit: a layout that wraps would place
        // sections over each other.
        uint64_t at = s->addralign > 1 ? (uint64_t(off) + s->addralign - 1) / s->addralign * s->addralign : off;
        if (at + s->size > 0x7fffffff)
            return failf(err, errlen, "section %s: sh_size %#x or sh_addralign %#x too large", out->name, s->size,
                         s->addralign);
        off = uint32_t(at);
        out->offset = off;
        out->size = s->size;
        out->nobits = s->type == SHT_NOBITS;
        out->data = file + s->offset;
        off += s->size;
        if (!strcmp(out->name, "__ex_table"))
            obj->ex_table = i;
    }

    symtab t = find_symtab(obj);
    if (!t.syms)
        return fail(err, errlen, "no symbol table");
    for (int i = 0; i < obj->nsections; i++)
        if (sh(obj, i)->type == SHT_SYMTAB && check_symbols(obj, sh(obj, i), err, errlen))
            return -1;
    for (uint32_t i = 1; i < t.count; i++) {
        const sym& s = t.syms[i];
        if (s.shndx == SHN_COMMON)
            return fail(err, errlen, "common symbol (build with -fno-common): ", t.strings + s.name);
        if (!is_export(s))
            continue;
        if (obj->nexports == MAX_EXPORTS)
            return fail(err, errlen, "too many exported symbols");
        obj->export_sym[obj->nexports++] = i;
    }
    obj->params_offset = off;
    lay_out_tail(obj, export_strings(obj));
    return 0;
}

bool parse_type(const char* text, param_type* out)
{
    auto number = [&](int* v) {
        if (*text < '0' || *text > '9')
            return false;
        *v = 0;
        while (*text >= '0' && *text <= '9' && *v <= MAX_PARAM_VALUES)
            *v = *v * 10 + (*text++ - '0');
        return true;
    };
    out->min = out->max = 1;
    if (number(&out->min)) {
        out->max = out->min;
        if (*text == '-' && (text++, !number(&out->max)))
            return false;
    }
    out->letter = *text;
    return text[0] && strchr("bhils", text[0]) && !text[1] && out->min <= out->max &&
           out->max >= 1 && out->max <= MAX_PARAM_VALUES;
}

void for_each_param(const object* obj, param_fn fn, void* ctx)
{
    constexpr char PREFIX[] = "parm_";
    for (int i = 0; i < obj->nsections; i++) {
        const shdr* s = sh(obj, i);
        if (strcmp(obj->sections[i].name, ".modinfo") || s->type == SHT_NOBITS)
            continue;
        auto* p = reinterpret_cast<const char*>(obj->file + s->offset);
        const char* end = p + s->size;
        while (p < end) {
            size_t n = strnlen(p, size_t(end - p));
            // An entry cut off by the end of the section is not read.
            const char* eq = n < size_t(end - p) ? static_cast<const char*>(memchr(p, '=', n)) : nullptr;
            if (eq && !strncmp(p, PREFIX, sizeof(PREFIX) - 1) && eq > p + sizeof(PREFIX) - 1)
                fn(ctx, p + sizeof(PREFIX) - 1, size_t(eq - p) - (sizeof(PREFIX) - 1), eq + 1);
            p += n + 1;
        }
    }
}

namespace {

// The size of one value of each type letter.
uint32_t value_size(char letter)
{
    switch (letter) {
    case 'b':
        return 1;
    case 'h':
        return 2;
    default:
        return 4;
    }
}

// The values an integer of each type letter takes: a byte is unsigned,
// the others signed, as the variables a module declares for them are.
void value_range(char letter, long* least, long* most)
{
    switch (letter) {
    case 'b':
        *least = 0, *most = 255;
        break;
    case 'h':
        *least = -32768, *most = 32767;
        break;
    default:
        *least = -2147483647 - 1, *most = 2147483647;
        break;
    }
}

enum class integer { ok, not_integer, out_of_range };

// An integer in C notation (decimal, 0x hexadecimal or 0 octal, with a
// sign), checked against the range of its type: a value outside it would
// reach the module wrapped.
integer parse_integer(const char* text, size_t len, char letter, uint32_t* out)
{
    const char* end = text + len;
    bool negative = text < end && *text == '-';
    if (text < end && (*text == '-' || *text == '+'))
        text++;
    unsigned base = 10;
    if (end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (end - text > 1 && text[0] == '0') {
        base = 8;
        text++;
    }
    if (text == end)
        return integer::not_integer;
    // Past every range, digits only need checking.
    constexpr unsigned long long BEYOND = 1ull << 40;
    unsigned long long v = 0;
    for (; text < end; text++) {
        char c = *text;
        unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 16;
        if (d >= base)
            return integer::not_integer;
        v = v >= BEYOND ? BEYOND : v * base + d;
    }
    long least, most;
    value_range(letter, &least, &most);
    long long value = negative ? -(long long)v : (long long)v;
    if (value < least || value > most)
        return integer::out_of_range;
    *out = uint32_t(value);
    return integer::ok;
}

// The declared type of a parameter, or null.
const char* declared_type(const object* obj, const char* name, size_t len)
{
    struct lookup {
        const char* name;
        size_t len;
        const char* type;
    } l = {name, len, nullptr};
    for_each_param(
        obj,
        [](void* ctx, const char* n, size_t k, const char* type) {
            auto* l = static_cast<lookup*>(ctx);
            if (k == l->len && !memcmp(n, l->name, k))
                l->type = type;
        },
        &l);
    return l.type;
}

// Checks the parameter words against the declarations and the variables;
// with an image, writes the values (strings into the image's string room
// for base). *string_bytes: the room the strings take.
int apply_params(const object* obj, uint8_t* image, uint32_t base, uint32_t* string_bytes, char* err,
                 size_t errlen)
{
    symtab t = find_symtab(obj);
    uint32_t at = obj->params_offset;
    for (int w = 0; w < obj->nparams; w++) {
        const char* word = obj->params[w];
        const char* eq = strchr(word, '=');
        if (!eq || eq == word)
            return failf(err, errlen, "parameter %s: not NAME=VALUE", word);
        int len = int(eq - word);
        const char* type = declared_type(obj, word, size_t(len));
        if (!type)
            return failf(err, errlen, "parameter %.*s: not declared by the module", len, word);
        param_type pt;
        if (!parse_type(type, &pt))
            return failf(err, errlen, "parameter %.*s: declared type %s not understood", len, word, type);
        // The variable: a symbol of that name in loaded data.
        const sym* var = nullptr;
        for (uint32_t i = 1; i < t.count && !var; i++) {
            const sym& s = t.syms[i];
            const char* n = t.strings + s.name;
            if (!strncmp(n, word, size_t(len)) && !n[len] && s.shndx != SHN_UNDEF && s.shndx < obj->nsections &&
                obj->sections[s.shndx].offset && !(sh(obj, s.shndx)->flags & SHF_EXECINSTR))
                var = &s;
        }
        if (!var)
            return failf(err, errlen, "parameter %.*s: the module has no variable of that name", len, word);
        int count = 1;
        for (const char* p = eq + 1; *p; p++)
            count += *p == ',';
        if (count < pt.min || count > pt.max)
            return failf(err, errlen, "parameter %.*s: %d given, it takes %d to %d values", len, word, count,
                         pt.min, pt.max);
        uint32_t size = value_size(pt.letter);
        if (var->value + uint64_t(count) * size > obj->sections[var->shndx].size ||
            (var->size && uint64_t(count) * size > var->size))
            return failf(err, errlen, "parameter %.*s: the variable holds fewer than %d values", len, word, count);
        uint32_t place = obj->sections[var->shndx].offset + var->value;
        const char* v = eq + 1;
        for (int k = 0; k < count; k++, place += size) {
            const char* comma = strchr(v, ',');
            size_t n = comma ? size_t(comma - v) : strlen(v);
            uint32_t value;
            if (pt.letter == 's') {
                value = base + at;
                if (image) {
                    memcpy(image + at, v, n);
                    image[at + n] = 0;
                }
                at += uint32_t(n) + 1;
            } else {
                integer got = parse_integer(v, n, pt.letter, &value);
                if (got == integer::not_integer)
                    return failf(err, errlen, "parameter %.*s: \"%.*s\" is not an integer of type %c", len, word,
                                 int(n), v, pt.letter);
                if (got == integer::out_of_range) {
                    long least, most;
                    value_range(pt.letter, &least, &most);
                    return failf(err, errlen, "parameter %.*s: %.*s is outside %ld..%ld", len, word, int(n), v,
                                 least, most);
                }
            }
            if (image)
                memcpy(image + place, &value, size);  // little-endian: the low bytes
            v += n + 1;
        }
    }
    *string_bytes = at - obj->params_offset;
    return 0;
}

}  // namespace

int set_params(object* obj, int nwords, const char* const* words, char* err, size_t errlen)
{
    if (nwords > MAX_PARAMS)
        return failf(err, errlen, "more than %d parameters", MAX_PARAMS);
    obj->nparams = nwords;
    for (int i = 0; i < nwords; i++)
        obj->params[i] = words[i];
    uint32_t bytes;
    if (apply_params(obj, nullptr, 0, &bytes, err, errlen)) {
        obj->nparams = 0;
        return -1;
    }
    obj->params_size = bytes;
    lay_out_tail(obj, export_strings(obj));
    return 0;
}

int build(const object* obj, uint8_t* image, uint32_t base, const char* module_name, unsigned long flags,
          resolver resolve, void* ctx, char* err, size_t errlen)
{
    symtab t = find_symtab(obj);
    uint32_t deps[MAX_DEPS];
    int ndeps = 0;

    for (int i = 0; i < obj->nsections; i++) {
        const section& s = obj->sections[i];
        if (s.offset && !s.nobits)
            memcpy(image + s.offset, s.data, s.size);
    }

    // The value of symbol i, resolving undefined ones.
    auto value_of = [&](uint32_t i, uint32_t* v) -> int {
        if (i >= t.count)
            return failf(err, errlen, "r_info symbol %u outside the symbol table (%u symbols)", i, t.count);
        const sym& s = t.syms[i];
        const char* name = t.strings + s.name;
        if (s.shndx == SHN_UNDEF) {
            uint32_t provider = 0;
            if (!strcmp(name, THIS_MODULE_NAME)) {
                *v = base;
                return 0;
            }
            if (!resolve(ctx, name, v, &provider))
                return fail(err, errlen, "unresolved symbol ", name);
            bool known = !provider;
            for (int d = 0; d < ndeps && !known; d++)
                known = deps[d] == provider;
            if (!known) {
                if (ndeps == MAX_DEPS)
                    return fail(err, errlen, "too many modules depended on");
                deps[ndeps++] = provider;
            }
            return 0;
        }
        if (s.shndx == SHN_ABS) {
            *v = s.value;
            return 0;
        }
        if (s.shndx >= SHN_LORESERVE || s.shndx >= obj->nsections || !obj->sections[s.shndx].offset)
            return fail(err, errlen, "symbol in a section that is not loaded: ", name);
        *v = base + obj->sections[s.shndx].offset + s.value;
        return 0;
    };

    for (int i = 0; i < obj->nsections; i++) {
        const shdr* r = sh(obj, i);
        if (r->type != SHT_REL)
            continue;
        // Only debugging information is left out (prepare checked).
        if (!(sh(obj, int(r->info))->flags & SHF_ALLOC))
            continue;
        const section& target = obj->sections[r->info];
        auto* rels = reinterpret_cast<const rel*>(obj->file + r->offset);
        for (uint32_t k = 0; k < r->size / sizeof(rel); k++) {
            uint32_t type = rels[k].info & 0xff;
            if (type == R_386_NONE)
                continue;
            if (rels[k].offset > target.size - 4 || target.size < 4)
                return failf(err, errlen, "relocation %u of %s: r_offset %#x outside %s (sh_size %#x)", k,
                             obj->sections[i].name, rels[k].offset, target.name, target.size);
            uint32_t v;
            if (value_of(rels[k].info >> 8, &v))
                return -1;
            uint8_t* place = image + target.offset + rels[k].offset;
            uint32_t addend;
            memcpy(&addend, place, 4);
            uint32_t p = base + target.offset + rels[k].offset;
            if (type == R_386_32)
                v += addend;
            else if (type == R_386_PC32 || type == R_386_PLT32)
                v = v + addend - p;
            else
                return fail(err, errlen, "relocation type not handled");
            memcpy(place, &v, 4);
        }
    }

    // The parameters, over whatever the relocations put there.
    uint32_t bytes;
    if (apply_params(obj, image, base, &bytes, err, errlen))
        return -1;

    // Exports: value and name of each global symbol.
    auto* exports = reinterpret_cast<ksymtab_entry*>(image + obj->exports_offset);
    uint32_t str = obj->strings_offset;
    for (int i = 0; i < obj->nexports; i++) {
        uint32_t v;
        if (value_of(obj->export_sym[i], &v))
            return -1;
        const char* name = t.strings + t.syms[obj->export_sym[i]].name;
        size_t n = strlen(name) + 1;
        memcpy(image + str, name, n);
        exports[i].value = v;
        exports[i].name = reinterpret_cast<const char*>(base + str);
        str += uint32_t(n);
    }
    auto* refs = reinterpret_cast<module_ref*>(image + obj->deps_offset);
    for (int d = 0; d < ndeps; d++)
        refs[d].dep = reinterpret_cast<module*>(deps[d]);

    // The entry points are found by name among the exports.
    auto entry = [&](const char* name) -> uint32_t {
        for (int i = 0; i < obj->nexports; i++)
            if (!strcmp(t.strings + t.syms[obj->export_sym[i]].name, name))
                return exports[i].value;
        return 0;
    };
    auto* rec = reinterpret_cast<module*>(image);
    rec->size_of_struct = sizeof(module);
    rec->name = reinterpret_cast<const char*>(base + obj->name_offset);
    strcpy(reinterpret_cast<char*>(image + obj->name_offset), module_name);
    // The unused dependency slots are left out of the size.
    rec->size = obj->deps_offset + 12 * ndeps;
    rec->flags = flags;
    rec->nsyms = unsigned(obj->nexports);
    rec->ndeps = unsigned(ndeps);
    rec->syms = obj->nexports ? reinterpret_cast<const ksymtab_entry*>(base + obj->exports_offset) : nullptr;
    rec->deps = ndeps ? reinterpret_cast<module_ref*>(base + obj->deps_offset) : nullptr;
    rec->init = reinterpret_cast<int (*)()>(entry(INIT_NAME));
    rec->cleanup = reinterpret_cast<void (*)()>(entry(CLEANUP_NAME));
    rec->can_unload = reinterpret_cast<int (*)()>(entry(CAN_UNLOAD_NAME));
    if (obj->ex_table) {
        const section& x = obj->sections[obj->ex_table];
        rec->ex_table_start = reinterpret_cast<const ex_table_entry*>(base + x.offset);
        rec->ex_table_end = reinterpret_cast<const ex_table_entry*>(base + x.offset + x.size);
    }
    return 0;
}

}  // namespace modobj
