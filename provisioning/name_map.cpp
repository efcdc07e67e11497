/*
 * Keeps copies of the names in insertion order, and beside them a hash index of their numbers plus
 * one. Lookup, insertion and rehashing share find_slot(), which returns the name's slot or the
 * empty one where it belongs. A map must start zeroed; add_name() makes room in both arrays before
 * it stores, so a failed allocation loses no name.
 */
#include "name_map.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

/* FNV-1a, enough to spread names and paths. */
static size_t
hash_name(const char *name)
{
	uint32_t h = 2166136261U;

	for (; *name; name++)
		h = (h ^ static_cast<unsigned char>(*name)) * 16777619U;
	return h;
}

static size_t *
find_slot(size_t *slots, size_t slot_count, char *const *names, const char *name)
{
	// The mask works as a modulo because slot_count is a power of two: 64, then doubled.
	size_t i = hash_name(name) & (slot_count - 1);

	// Ends at the latest on an empty slot, of which half remain.
	while (slots[i] != 0 && strcmp(names[slots[i] - 1], name) != 0)
		i = (i + 1) & (slot_count - 1);
	return &slots[i];
}

size_t
find_name(const name_map *map, const char *name)
{
	if (map->slot_count == 0)
		return 0;
	return *find_slot(map->slots, map->slot_count, map->names, name);
}

/* The slots stay at most half full. */
static bool
grow_slots(name_map *map)
{
	size_t count = map->slot_count ? map->slot_count * 2 : 64;
	auto slots = static_cast<size_t *>(calloc(count, sizeof(size_t)));

	if (slots == nullptr)
		return false;
	// Positions depend on slot_count, so each name is placed anew.
	for (size_t i = 0; i < map->count; i++)
		*find_slot(slots, count, map->names, map->names[i]) = i + 1;
	free(map->slots);
	map->slots = slots;
	map->slot_count = count;
	return true;
}

size_t
add_name(name_map *map, const char *name, bool *added)
{
	size_t found = find_name(map, name);
	char *copy;

	*added = false;
	if (found != 0)
		return found;
	// With 64 slots, the 33rd name grows the table: 66 > 64.
	if (2 * (map->count + 1) > map->slot_count && !grow_slots(map))
		return 0;
	if (map->count == map->capacity) {
		size_t capacity = map->capacity ? map->capacity * 2 : 32;
		auto names = static_cast<char **>(realloc(map->names, capacity * sizeof(char *)));

		if (names == nullptr)
			return 0;
		map->names = names;
		map->capacity = capacity;
	}
	if ((copy = strdup(name)) == nullptr)
		return 0;
	map->names[map->count] = copy;
	*find_slot(map->slots, map->slot_count, map->names, name) = ++map->count;
	*added = true;
	return map->count;
}

void
free_name_map(name_map *map)
{
	for (size_t i = 0; i < map->count; i++)
		free(map->names[i]);
	free(map->names);
	free(map->slots);
	*map = {};
}
