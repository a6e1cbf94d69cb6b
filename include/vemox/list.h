// Circular doubly linked lists through a two-pointer link inside the record.
// A link that points at itself is empty (not on any list); a head is such a
// link standing alone.
#pragma once
#include <stddef.h>

struct list_head {
    list_head* next;
    list_head* prev;
};
static_assert(sizeof(list_head) == 2 * sizeof(void*));

#define LIST_HEAD_INIT(name) {&(name), &(name)}

static inline void INIT_LIST_HEAD(list_head* h)
{
    h->next = h;
    h->prev = h;
}

static inline void __list_add(list_head* n, list_head* prev, list_head* next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

// At the head (after h): newest first.
static inline void list_add(list_head* n, list_head* h) { __list_add(n, h, h->next); }
// At the tail (before h).
static inline void list_add_tail(list_head* n, list_head* h) { __list_add(n, h->prev, h); }

static inline void __list_del(list_head* prev, list_head* next)
{
    next->prev = prev;
    prev->next = next;
}

// Unlinks e; its own pointers are left as they were.
static inline void list_del(list_head* e) { __list_del(e->prev, e->next); }

// Unlinks e and makes it empty again.
static inline void list_del_init(list_head* e)
{
    __list_del(e->prev, e->next);
    INIT_LIST_HEAD(e);
}

static inline int list_empty(const list_head* h) { return h->next == h; }

// Moves all entries of list to the front of h; list is left stale.
static inline void list_splice(list_head* list, list_head* h)
{
    list_head* first = list->next;
    if (first == list)
        return;
    list_head* last = list->prev;
    list_head* at = h->next;
    first->prev = h;
    h->next = first;
    last->next = at;
    at->prev = last;
}

#define list_entry(ptr, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
