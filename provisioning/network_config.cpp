#include "network_config.h"

#include <cstdlib>
#include <cstring>

/*
 * The parsers keep going when memory runs out, so that a note or a missing
 * setting is the worst outcome: an allocation that fails leaves the
 * setting unset.
 */

static bool
is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* A growing buffer for one logical line. */
struct line_buffer {
	char *data;
	size_t length;
	size_t capacity;
};

static bool
append(line_buffer *b, const char *text, size_t length)
{
	if (b->length + length + 1 > b->capacity) {
		size_t capacity = b->capacity ? b->capacity : 256;
		char *data;

		while (capacity < b->length + length + 1)
			capacity *= 2;
		if ((data = static_cast<char *>(realloc(b->data, capacity))) == nullptr)
			return false;
		b->data = data;
		b->capacity = capacity;
	}
	memcpy(b->data + b->length, text, length);
	b->length += length;
	b->data[b->length] = '\0';
	return true;
}

/* A buffer's lines, from offset on. */
struct text_lines {
	const char *text;
	size_t size;
	size_t offset;
};

static bool
next_text_line(line_source *source, const char **line, size_t *length, unsigned *findings)
{
	auto t = static_cast<text_lines *>(source->context);
	const char *start = t->text + t->offset;
	const char *newline;

	if (t->offset >= t->size)
		return false;
	newline = static_cast<const char *>(memchr(start, '\n', t->size - t->offset));
	*length = newline ? static_cast<size_t>(newline - start) : t->size - t->offset;
	t->offset += *length + (newline ? 1 : 0);
	if (*length > long_line_max) {
		*findings |= finding_overlong_line;
		*length = long_line_max;
	}
	*line = start;
	return true;
}

/*
 * The next physical line from source; its bytes up to a first NUL, which
 * ends it as it ends a C string.
 */
static bool
next_line(line_source *source, const char **line, size_t *length, unsigned *findings)
{
	const char *nul;

	if (!source->next(source, line, length, findings))
		return false;
	if ((nul = static_cast<const char *>(memchr(*line, '\0', *length))) != nullptr) {
		*findings |= finding_nul;
		*length = static_cast<size_t>(nul - *line);
	}
	return true;
}

/* Appends a continued line's part, up to long_line_max bytes in all. */
static bool
append_bounded(line_buffer *b, const char *text, size_t length, unsigned *findings)
{
	if (b->length + length > long_line_max) {
		*findings |= finding_overlong_line;
		length = b->length < long_line_max ? long_line_max - b->length : 0;
	}
	return append(b, text, length);
}

/* Splits the next blank-separated word off *cursor; null at the end. */
static char *
next_word(char **cursor)
{
	char *word = *cursor;

	while (is_blank(*word))
		word++;
	if (*word == '\0')
		return nullptr;
	*cursor = word;
	while (**cursor != '\0' && !is_blank(**cursor))
		(*cursor)++;
	if (**cursor != '\0')
		*(*cursor)++ = '\0';
	return word;
}

static void
replace(char **to, const char *value)
{
	char *copy = strdup(value);

	if (copy == nullptr)
		return;
	free(*to);
	*to = copy;
}

const iface_record *
find_iface(const ifupdown_table *table, const char *name)
{
	size_t number = find_name(&table->names, name);

	return number ? &table->records[number - 1] : nullptr;
}

/* The record of name, made when there is none yet. */
static iface_record *
record_of(ifupdown_table *table, const char *name)
{
	bool added;
	size_t number = add_name(&table->names, name, &added);
	iface_record *record;

	if (number == 0)
		return nullptr;
	if (!added)
		return number <= table->count ? &table->records[number - 1] : nullptr;
	if (table->count == table->capacity) {
		size_t capacity = table->capacity ? table->capacity * 2 : 32;
		auto records = static_cast<iface_record *>(realloc(table->records, capacity * sizeof(iface_record)));

		/* The name stays, without a record: it is never looked up. */
		if (records == nullptr)
			return nullptr;
		table->records = records;
		table->capacity = capacity;
	}
	record = &table->records[table->count++];
	*record = {table->names.names[number - 1], -1, made_kind::none, false, false, nullptr, -1};
	return record;
}

void
free_ifupdown_table(ifupdown_table *table)
{
	for (size_t i = 0; i < table->count; i++)
		free(table->records[i].inherits);
	free(table->records);
	free_name_map(&table->names);
	*table = {};
}

/* A stanza's options that make its interface, and what they make. */
struct making_option {
	const char *name;
	made_kind kind;
};

static constexpr making_option making_options[] = {
	{"bridge_ports", made_kind::bridge}, {"bridge-ports", made_kind::bridge},
	{"bond-slaves", made_kind::bond}, {"bond_slaves", made_kind::bond},
	{"bond-mode", made_kind::bond}, {"bond_mode", made_kind::bond},
	{"vlan-raw-device", made_kind::vlan}, {"vlan_raw_device", made_kind::vlan},
};

/* Top-level lines besides iface, auto and the includes: each ends a stanza. */
static constexpr const char *stanza_ends[] = {"mapping", "rename", "no-auto-down", "no-scripts"};

static bool
is_one_of(const char *word, const char *const *list, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (strcmp(word, list[i]) == 0)
			return true;
	}
	return false;
}

static void
mark_made(iface_record *r, int file, made_kind kind)
{
	if (r->made_file < 0)
		r->made_file = file;
	/* A bridge over bonds is a bridge; otherwise the first kind named. */
	if (kind == made_kind::bridge || (kind == made_kind::bond && r->kind != made_kind::bridge) ||
	    r->kind == made_kind::none)
		r->kind = kind;
}

/* An option line inside the stanza of r. */
static void
read_option(iface_record *r, int file, const char *option, char *rest)
{
	char *value;

	for (const making_option &m : making_options) {
		if (strcmp(option, m.name) == 0) {
			mark_made(r, file, m.kind);
			return;
		}
	}
	if (strcmp(option, "hwaddress") == 0) {
		value = next_word(&rest);
		if (value != nullptr && strcmp(value, "random") != 0)
			r->address = true;
	} else if (strcmp(option, "bridge_hw") == 0 || strcmp(option, "bridge-hw") == 0) {
		r->address = true;
	}
}

/*
 * iface NAME FAMILY METHOD [inherits TEMPLATE]; returns the stanza's
 * record's index plus one, or 0.  An index stays right when the table
 * grows, where a pointer would not.
 */
static size_t
read_iface(ifupdown_table *table, int file, char *rest)
{
	char *words[5];
	size_t count = 0;
	iface_record *r;

	while (count < 5 && (words[count] = next_word(&rest)) != nullptr)
		count++;
	if (count == 0 || (r = record_of(table, words[0])) == nullptr)
		return 0;
	/* The kernel's name of a VLAN: the raw device, a dot, the VLAN's number. */
	if (strchr(words[0], '.') != nullptr && r->made_file < 0) {
		r->made_file = file;
		if (r->kind == made_kind::none)
			r->kind = made_kind::vlan;
	}
	if (count == 5 && strcmp(words[3], "inherits") == 0)
		replace(&r->inherits, words[4]);
	return static_cast<size_t>(r - table->records) + 1;
}

/* rename CUR=NEW ...: each NEW is made under that name by ifupdown. */
static void
read_rename(ifupdown_table *table, int file, char *rest)
{
	char *word;
	char *equals;
	iface_record *r;

	while ((word = next_word(&rest)) != nullptr) {
		equals = strchr(word, '=');
		if (equals == nullptr || equals[1] == '\0')
			continue;
		r = record_of(table, equals + 1);
		if (r != nullptr && r->rename_file < 0)
			r->rename_file = file;
	}
}

static void
read_boot_line(ifupdown_table *table, char *rest, bool boot)
{
	char *name;
	iface_record *r;

	while ((name = next_word(&rest)) != nullptr) {
		if (boot && (r = record_of(table, name)) != nullptr)
			r->boot = true;
	}
}

/* One logical line, its leading blanks gone and its trailing ones too. */
static void
read_logical_line(ifupdown_table *table, int file, char *line, size_t *stanza,
    include_function *include, void *context)
{
	char *rest = line;
	char *word = next_word(&rest);

	if (word == nullptr)
		return;
	if (strcmp(word, "iface") == 0) {
		*stanza = read_iface(table, file, rest);
	} else if (strcmp(word, "auto") == 0 || strcmp(word, "allow-auto") == 0) {
		*stanza = 0;
		read_boot_line(table, rest, true);
	} else if (strncmp(word, "allow-", 6) == 0) {
		/*
		 * allow-hotplug and the other classes: their interfaces come up
		 * when something asks for the class (udev, for hotplug, once the
		 * kernel reports the device), not by ifup -a at boot.
		 */
		*stanza = 0;
	} else if (strcmp(word, "source") == 0 || strcmp(word, "source-directory") == 0) {
		*stanza = 0;
		while (is_blank(*rest))
			rest++;
		if (*rest != '\0')
			include(context, word[6] == '-', rest);
	} else if (strcmp(word, "rename") == 0) {
		*stanza = 0;
		read_rename(table, file, rest);
	} else if (is_one_of(word, stanza_ends, sizeof(stanza_ends) / sizeof(stanza_ends[0]))) {
		*stanza = 0;
	} else if (*stanza != 0) {
		read_option(&table->records[*stanza - 1], file, word, rest);
	}
}

unsigned
read_interfaces_lines(ifupdown_table *table, int file, line_source *source,
    include_function *include, void *context)
{
	line_buffer line = {};
	unsigned findings = 0;
	size_t stanza = 0;
	const char *physical;
	size_t length;

	while (next_line(source, &physical, &length, &findings)) {
		while (length > 0 && is_blank(*physical)) {
			physical++;
			length--;
		}
		if (length > 0 && *physical == '#')
			continue;
		line.length = 0;
		(void)append(&line, "", 0);
		/* A final backslash joins the next line, as read, to this one. */
		while (length > 0 && physical[length - 1] == '\\') {
			(void)append_bounded(&line, physical, length - 1, &findings);
			if (!next_line(source, &physical, &length, &findings))
				length = 0;
		}
		if (!append_bounded(&line, physical, length, &findings) || line.data == nullptr)
			continue;
		read_logical_line(table, file, line.data, &stanza, include, context);
	}
	free(line.data);
	return findings;
}

unsigned
parse_interfaces(ifupdown_table *table, int file, const char *text, size_t size,
    include_function *include, void *context)
{
	text_lines lines = {text, size, 0};
	line_source source = {next_text_line, &lines};

	return read_interfaces_lines(table, file, &source, include, context);
}

/*
 * An INI file of systemd's or GLib's kind, handed over one assignment at a
 * time with its section: blanks around keys and values dropped, comment
 * lines, the last assignment winning.
 */
struct ini_syntax {
	bool semicolon_comments;  /* systemd's; GLib's key files know only # */
	bool continued_lines;     /* systemd's final backslash */
};

typedef void assignment_function(void *context, const char *section, const char *key, const char *value);

static void
read_assignment(char *line, const char *section, assignment_function *assign, void *context)
{
	char *equals = strchr(line, '=');
	char *key_end;
	char *value;
	char *value_end;

	if (equals == nullptr)
		return;
	key_end = equals;
	while (key_end > line && is_blank(key_end[-1]))
		key_end--;
	*key_end = '\0';
	value = equals + 1;
	while (is_blank(*value))
		value++;
	value_end = value + strlen(value);
	while (value_end > value && is_blank(value_end[-1]))
		value_end--;
	*value_end = '\0';
	assign(context, section, line, value);
}

/*
 * A NUL ends a line of systemd's files as a newline does; the shared reader
 * of lines drops the rest of such a line, which holds no setting that
 * either owner would take.
 */
static unsigned
parse_ini(line_source *source, ini_syntax syntax, assignment_function *assign, void *context)
{
	line_buffer line = {};
	line_buffer section = {};
	unsigned findings = 0;
	const char *physical;
	size_t length;
	char *start;

	(void)append(&section, "", 0);
	while (next_line(source, &physical, &length, &findings)) {
		line.length = 0;
		while (syntax.continued_lines && length > 0 && physical[length - 1] == '\\') {
			(void)append_bounded(&line, physical, length - 1, &findings);
			(void)append_bounded(&line, " ", 1, &findings);
			if (!next_line(source, &physical, &length, &findings)) {
				/* The last line's backslash stays, as there is nothing to join. */
				if (line.length > 0)
					line.length--;
				physical = "\\";
				length = 1;
				break;
			}
		}
		if (!append_bounded(&line, physical, length, &findings))
			continue;
		start = line.data;
		while (is_blank(*start))
			start++;
		if (*start == '\0' || *start == '#' || (syntax.semicolon_comments && *start == ';'))
			continue;
		if (*start == '[') {
			char *end = start + strlen(start);

			while (end > start && is_blank(end[-1]))
				end--;
			section.length = 0;
			(void)append(&section, start, static_cast<size_t>(end - start));
			continue;
		}
		if (section.data != nullptr)
			read_assignment(start, section.data, assign, context);
	}
	free(line.data);
	free(section.data);
	return findings;
}

static void
assign_netdev(void *context, const char *section, const char *key, const char *value)
{
	auto keys = static_cast<netdev_keys *>(context);

	if (strcmp(section, "[Match]") == 0) {
		keys->match = true;
		return;
	}
	if (strcmp(section, "[NetDev]") != 0)
		return;
	if (strcmp(key, "Name") == 0)
		replace(&keys->name, value);
	else if (strcmp(key, "Kind") == 0)
		replace(&keys->kind, value);
	else if (strcmp(key, "MACAddress") == 0)
		replace(&keys->address, value);
}

unsigned
read_netdev_lines(netdev_keys *keys, line_source *source)
{
	return parse_ini(source, {true, true}, assign_netdev, keys);
}

unsigned
parse_netdev(netdev_keys *keys, const char *text, size_t size)
{
	text_lines lines = {text, size, 0};
	line_source source = {next_text_line, &lines};

	return read_netdev_lines(keys, &source);
}

void
free_netdev_keys(netdev_keys *keys)
{
	free(keys->name);
	free(keys->kind);
	free(keys->address);
	*keys = {};
}

/* A setting's section under its own name and its alias (nm-settings-keyfile(5)). */
static bool
is_setting(const char *section, const char *name, const char *alias)
{
	size_t length = strlen(section);

	if (length < 2 || section[0] != '[' || section[length - 1] != ']')
		return false;
	length -= 2;
	return (strlen(name) == length && strncmp(section + 1, name, length) == 0) ||
	    (alias != nullptr && strlen(alias) == length && strncmp(section + 1, alias, length) == 0);
}

/* connection.type's aliases, as the files may write them. */
static const char *
canonical_type(const char *value)
{
	if (strcmp(value, "ethernet") == 0)
		return "802-3-ethernet";
	if (strcmp(value, "wifi") == 0)
		return "802-11-wireless";
	return value;
}

/* The boolean of GLib's key files: true or 1, false or 0, else none (-1). */
static int
key_file_boolean(const char *value)
{
	if (strcmp(value, "true") == 0 || strcmp(value, "1") == 0)
		return 1;
	if (strcmp(value, "false") == 0 || strcmp(value, "0") == 0)
		return 0;
	return -1;
}

static void
assign_keyfile(keyfile_keys *keys, const char *section, const char *key, const char *value)
{
	if (is_setting(section, "connection", nullptr)) {
		if (strcmp(key, "type") == 0)
			replace(&keys->type, canonical_type(value));
		else if (strcmp(key, "interface-name") == 0)
			replace(&keys->interface_name, value);
		else if (strcmp(key, "uuid") == 0)
			replace(&keys->uuid, value);
		else if (strcmp(key, "autoconnect") == 0 && key_file_boolean(value) >= 0)
			keys->manual = key_file_boolean(value) == 0;
	} else if ((is_setting(section, "bridge", nullptr) && strcmp(key, "mac-address") == 0) ||
	    (is_setting(section, "802-3-ethernet", "ethernet") && strcmp(key, "cloned-mac-address") == 0)) {
		keys->address = is_mac_address(value);
	}
	/* An older interface-name, in the group of the connection's type: taken where [connection] has none. */
	if (strcmp(key, "interface-name") == 0 && !is_setting(section, "connection", nullptr)) {
		size_t section_length = strlen(section) - 2;
		size_t length = section_length + strlen(value) + 2;
		auto names = static_cast<char *>(realloc(keys->group_names, keys->group_names_length + length));

		if (names == nullptr)
			return;
		memcpy(names + keys->group_names_length, section + 1, section_length);
		names[keys->group_names_length + section_length] = '\0';
		memcpy(names + keys->group_names_length + section_length + 1, value, strlen(value) + 1);
		keys->group_names = names;
		keys->group_names_length += length;
	}
}

/* A [group] line, nothing after its ]; its name has no [ or control character, and is not empty. */
static bool
is_group_line(const char *line, bool *valid_name)
{
	const char *close = strchr(line, ']');

	if (line[0] != '[' || close == nullptr || close[1] != '\0')
		return false;
	*valid_name = close > line + 1;
	for (const char *c = line + 1; c < close; c++) {
		if (*c == '[' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
			*valid_name = false;
	}
	return true;
}

unsigned
read_keyfile_lines(keyfile_keys *keys, line_source *source)
{
	line_buffer line = {};
	line_buffer group = {};
	unsigned findings = 0;
	const char *physical;
	size_t length;

	while (next_line(source, &physical, &length, &findings)) {
		char *start;
		char *equals;
		char *key_end;
		char *value;
		bool valid_name;

		line.length = 0;
		if (!append(&line, physical, length))
			continue;
		for (start = line.data; is_blank(*start); start++)
			;
		if (*start == '\0' || *start == '#')
			continue;
		/* A group's line begins at the line's start. */
		if (start == line.data && is_group_line(start, &valid_name)) {
			char *end = strchr(start, ']') + 1;

			keys->invalid |= !valid_name;
			group.length = 0;
			(void)append(&group, start, static_cast<size_t>(end - start));
			continue;
		}
		equals = strchr(start, '=');
		if (equals == nullptr || equals == start || group.data == nullptr) {
			keys->invalid = true;
			continue;
		}
		for (key_end = equals; key_end > start && is_blank(key_end[-1]); key_end--)
			;
		*key_end = '\0';
		/* Blanks after a value stay part of it. */
		for (value = equals + 1; is_blank(*value); value++)
			;
		assign_keyfile(keys, group.data, start, value);
	}
	free(line.data);
	free(group.data);
	if (keys->interface_name == nullptr && keys->type != nullptr) {
		for (size_t at = 0; at < keys->group_names_length;) {
			const char *name = keys->group_names + at;
			const char *value = name + strlen(name) + 1;

			if (strcmp(name, keys->type) == 0)
				replace(&keys->interface_name, value);
			at = static_cast<size_t>(value + strlen(value) + 1 - keys->group_names);
		}
	}
	return findings;
}

unsigned
parse_keyfile(keyfile_keys *keys, const char *text, size_t size)
{
	text_lines lines = {text, size, 0};
	line_source source = {next_text_line, &lines};

	return read_keyfile_lines(keys, &source);
}

void
free_keyfile_keys(keyfile_keys *keys)
{
	free(keys->type);
	free(keys->interface_name);
	free(keys->uuid);
	free(keys->group_names);
	*keys = {};
}

static bool
is_hex_digit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool
is_mac_address(const char *value)
{
	return is_hex_digit(value[0]) && is_hex_digit(value[1]) && value[2] == ':';
}
