#include "options.h"
#include "vemox.h"

void options_start(option_scan* s, int argc, char** argv, const char* letters, const char* usage)
{
    s->argc = argc;
    s->argv = argv;
    s->in_order = letters[0] == '+';
    s->letters = s->in_order ? letters + 1 : letters;
    s->usage = usage;
    s->next = 1;
    s->rest = nullptr;
    s->value = nullptr;
    s->count = 0;
}

int usage_error(const char* usage)
{
    dprintf(2, "usage: %s\n", usage);
    return 2;
}

int unknown_option(const char* word, const char* usage)
{
    dprintf(2, "%s: unknown option %s\n", program_name, word);
    return usage_error(usage);
}

namespace {

bool takes(const option_scan* s, char letter)
{
    return letter != ':' && letter != '#' && strchr(s->letters, letter);
}

// Moves argv[from..argc) to the operands kept so far.
void keep_rest(option_scan* s, int from)
{
    while (from < s->argc)
        s->argv[1 + s->count++] = s->argv[from++];
    s->next = s->argc;
}

bool all_digits(const char* p)
{
    if (!*p)
        return false;
    for (; *p; p++)
        if (!isdigit(*p))
            return false;
    return true;
}

}  // namespace

int next_option(option_scan* s)
{
    s->value = nullptr;
    // Operands are moved down over the option words already read: the
    // place written is never past the word being read.
    while (!(s->rest && *s->rest)) {
        s->rest = nullptr;
        if (s->next >= s->argc) {
            s->argv[1 + s->count] = nullptr;
            return 0;
        }
        char* word = s->argv[s->next];
        if (strcmp(word, "--") == 0) {
            keep_rest(s, s->next + 1);
            continue;
        }
        if (word[0] != '-' || !word[1]) {
            if (s->in_order) {
                keep_rest(s, s->next);
                continue;
            }
            s->argv[1 + s->count++] = word;
            s->next++;
            continue;
        }
        s->next++;
        if (isdigit(word[1]) && strchr(s->letters, '#') && all_digits(word + 1)) {
            s->value = word + 1;
            return '#';
        }
        s->rest = word + 1;
    }
    char letter = *s->rest++;
    if (!takes(s, letter)) {
        dprintf(2, "%s: unknown option -%c\n", program_name, letter);
        usage_error(s->usage);
        return '?';
    }
    const char* at = strchr(s->letters, letter);
    if (at[1] != ':')
        return letter;
    if (*s->rest) {
        s->value = s->rest;
        s->rest = nullptr;
        return letter;
    }
    s->rest = nullptr;
    if (s->next >= s->argc) {
        dprintf(2, "%s: option -%c needs a value\n", program_name, letter);
        usage_error(s->usage);
        return '?';
    }
    s->value = s->argv[s->next++];
    return letter;
}

int without_options(int argc, char** argv, const char* usage)
{
    option_scan o;
    options_start(&o, argc, argv, "", usage);
    return next_option(&o) ? -1 : o.count + 1;
}

int bound_options(int argc, char** argv, const option_binding* bound, int count, const char* usage)
{
    char letters[64];
    int n = 0;
    for (int i = 0; i < count && n + 2 < int(sizeof(letters)); i++) {
        letters[n++] = bound[i].letter;
        if (bound[i].value)
            letters[n++] = ':';
    }
    letters[n] = 0;
    option_scan o;
    options_start(&o, argc, argv, letters, usage);
    while (int c = next_option(&o)) {
        if (c == '?')
            return -1;
        for (int i = 0; i < count; i++) {
            if (bound[i].letter != c)
                continue;
            if (bound[i].value)
                *bound[i].value = o.value;
            else
                *bound[i].flag = true;
            break;
        }
    }
    return o.count + 1;
}
