// What page reclaim asks of the slab allocator beyond its general
// interface: how many pages were given back, so that they count as memory
// freed.
#pragma once

struct kmem_cache;

// kmem_cache_reap that tells the number of pages it gave back.
int kmem_cache_reap_pages(int gfp_mask);
// Gives every completely free slab of a cache back at once, whether or not
// it grew lately; the number of pages given back (0 from interrupt
// context). For a caller that has just emptied many objects of its own
// cache to free memory. May sleep.
int kmem_cache_release_free(kmem_cache* cachep);
