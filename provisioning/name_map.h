/*
 * Names numbered in the order they were first added, and found again by
 * name in constant time: the tables of nodemark-generator, which must stay
 * linear in the size of the configuration that it reads.
 */
#ifndef NAME_MAP_H
#define NAME_MAP_H

#include <cstddef>

struct name_map {
	char **names;   /* by number */
	size_t count;
	size_t capacity;
	size_t *slots;  /* open addressing: a name's number plus one, or 0 */
	size_t slot_count;
};

/* The name's number plus one, or 0 when it is not in the map. */
size_t find_name(const name_map *map, const char *name);

/*
 * The name's number plus one, the name added when it is new; 0 when memory
 * ran out.  *added tells whether it was new.
 */
size_t add_name(name_map *map, const char *name, bool *added);

void free_name_map(name_map *map);

#endif
