#include "network_config.h"

#include <cstdlib>
#include <cstring>
#include <fnmatch.h>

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

line_source
text_line_source(text_lines *lines)
{
	return {next_text_line, lines};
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
	*record = {};
	record->name = table->names.names[number - 1];
	record->options.made_file = -1;
	for (made_by_options &first : record->first)
		first.made_file = -1;
	record->rename_file = -1;
	return record;
}

void
free_ifupdown_table(ifupdown_table *table)
{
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

/* Top-level lines besides iface, auto, allow- and the includes: each ends a stanza. */
static constexpr const char *stanza_ends[] = {"mapping", "rename", "no-auto-down", "no-scripts"};

/* The methods that ifupdown knows of each address family, a family's index its number. */
struct address_family {
	const char *name;
	const char *methods[9];
};

static constexpr address_family families[family_count] = {
	{"inet", {"loopback", "static", "manual", "dhcp", "bootp", "tunnel", "ppp", "wvdial", "ipv4ll"}},
	{"inet6", {"loopback", "static", "manual", "dhcp", "tunnel", "auto", "v4tunnel", "6to4"}},
	{"ipx", {"static", "dynamic"}},
	{"can", {"static"}},
};

static bool
is_one_of(const char *word, const char *const *list, size_t count)
{
	for (size_t i = 0; i < count && list[i] != nullptr; i++) {
		if (strcmp(word, list[i]) == 0)
			return true;
	}
	return false;
}

static int
family_number(const char *word)
{
	for (int f = 0; f < family_count; f++) {
		if (strcmp(word, families[f].name) == 0)
			return f;
	}
	return -1;
}

static void
mark_made(made_by_options *o, int file, made_kind kind)
{
	if (o->made_file < 0)
		o->made_file = file;
	/*
	 * What makes the device first: the hooks of bridge-utils, ifenslave and
	 * vlan run in the order of their names, so a bridge before a bond, a
	 * bond before a VLAN.
	 */
	if (kind == made_kind::bridge || (kind == made_kind::bond && o->kind != made_kind::bridge) ||
	    o->kind == made_kind::none)
		o->kind = kind;
}

/* What one option line of a stanza makes. */
static void
read_option(made_by_options *o, int file, const char *option, char *rest)
{
	char *value;

	for (const making_option &m : making_options) {
		if (strcmp(option, m.name) == 0) {
			mark_made(o, file, m.kind);
			return;
		}
	}
	if (strcmp(option, "hwaddress") == 0) {
		value = next_word(&rest);
		o->random = value == nullptr || strcmp(value, "random") == 0;
		o->hwaddresses = static_cast<unsigned char>(o->hwaddresses < 2 ? o->hwaddresses + 1 : 2);
	} else if (strcmp(option, "bridge_hw") == 0 || strcmp(option, "bridge-hw") == 0) {
		o->address = true;
	}
}

/* Options of from, a template's or a stanza's own, added to those of to. */
static void
add_options(made_by_options *to, const made_by_options *from)
{
	if (from->made_file >= 0)
		mark_made(to, from->made_file, from->kind);
	to->address = to->address || from->address;
	if (from->hwaddresses > 0)
		to->random = from->random;
	to->hwaddresses = static_cast<unsigned char>(to->hwaddresses + from->hwaddresses < 2 ? to->hwaddresses + from->hwaddresses : 2);
}

/* The stanza being read: its record's index plus one (0: none), and which of its families' first it is. */
struct stanza_state {
	size_t record;
	int first;     /* the family whose first stanza this is, or -1 */
	bool mapping;  /* a mapping stanza, of script and map lines */
};

/* A line that ifupdown refuses: it reads no further in the file. */
static bool
refuse(ifupdown_table *table, const char *why)
{
	table->refusal = why;
	return false;
}

/*
 * iface NAME [FAMILY [METHOD]] [inherits TEMPLATE]: a family and method
 * that ifupdown knows, or a template's, read before in the same family.
 * False where ifupdown refuses the line.
 */
static bool
read_iface(ifupdown_table *table, int file, char *rest, stanza_state *stanza)
{
	char *words[5];
	size_t count = 0;
	size_t at = 1;
	bool inherits;
	int family = -1;
	const iface_record *parent = nullptr;
	iface_record *r;

	while (count < 5 && (words[count] = next_word(&rest)) != nullptr)
		count++;
	if (count == 0)
		return refuse(table, "too few parameters for iface line");
	while (at < count && at < 3 && strcmp(words[at], "inherits") != 0)
		at++;
	inherits = at < count && strcmp(words[at], "inherits") == 0;
	if (inherits && at + 1 == count)
		return refuse(table, "'inherits' keyword is missing a parameter");
	if (at > 1 && (family = family_number(words[1])) < 0)
		return refuse(table, "unknown address family");
	if (at == 3 && !is_one_of(words[2], families[family].methods, 9))
		return refuse(table, "unknown method");
	if (!inherits && at < 3)
		return refuse(table, "no method");
	if (inherits) {
		parent = find_iface(table, words[at + 1]);
		/* A template of no family given: its first family's. */
		for (int f = 0; parent != nullptr && family < 0 && f < family_count; f++) {
			if (parent->first_seen & (1u << f))
				family = f;
		}
		if (parent == nullptr || family < 0 || !(parent->first_seen & (1u << family)))
			return refuse(table, "unknown template");
	}
	if ((r = record_of(table, words[0])) == nullptr)
		return true;
	/* The table may have grown: the template is found again. */
	if (parent != nullptr)
		parent = find_iface(table, words[at + 1]);
	r->stanza = true;
	stanza->record = static_cast<size_t>(r - table->records) + 1;
	stanza->first = (r->first_seen & (1u << family)) ? -1 : family;
	stanza->mapping = false;
	if (stanza->first >= 0)
		r->first_seen = static_cast<unsigned char>(r->first_seen | (1u << family));
	/*
	 * The kernel's name of a VLAN: the raw device, a dot, the VLAN's number.
	 * A name, not an option: a stanza that inherits this one does not take it.
	 */
	if (strchr(words[0], '.') != nullptr) {
		made_by_options vlan = {file, made_kind::vlan, false, 0, false};

		add_options(&r->options, &vlan);
	}
	if (parent != nullptr) {
		made_by_options copied = parent->first[family];

		add_options(&r->options, &copied);
		if (stanza->first >= 0)
			add_options(&r->first[family], &copied);
	}
	return true;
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

/*
 * The names of an auto or allow-CLASS line: networking.service brings up
 * auto's (ifup -a), udev's helper allow-hotplug's, once the kernel reports
 * the device, and the others come up when something asks for their class.
 */
static void
read_class_line(ifupdown_table *table, char *rest, const char *keyword)
{
	bool boot = strcmp(keyword, "auto") == 0 || strcmp(keyword, "allow-auto") == 0;
	bool hotplug = strcmp(keyword, "allow-hotplug") == 0;
	char *name;
	iface_record *r;

	while ((name = next_word(&rest)) != nullptr) {
		if ((boot || hotplug) && (r = record_of(table, name)) != nullptr) {
			r->boot = r->boot || boot;
			r->hotplug = r->hotplug || hotplug;
		}
	}
}

/*
 * One logical line, its leading blanks gone and its trailing ones too.
 * False where ifupdown refuses it.
 */
static bool
read_logical_line(ifupdown_table *table, int file, char *line, stanza_state *stanza,
    include_function *include, void *context)
{
	char *rest = line;
	char *word = next_word(&rest);
	iface_record *r;

	if (word == nullptr)
		return true;
	if (strcmp(word, "iface") == 0) {
		*stanza = {};
		return read_iface(table, file, rest, stanza);
	}
	if (strcmp(word, "auto") == 0 || (strncmp(word, "allow-", 6) == 0 && word[6] != '\0')) {
		*stanza = {};
		read_class_line(table, rest, word);
	} else if (strcmp(word, "source") == 0 || strcmp(word, "source-directory") == 0) {
		*stanza = {};
		while (is_blank(*rest))
			rest++;
		if (*rest != '\0')
			include(context, word[6] == '-', rest);
	} else if (strcmp(word, "rename") == 0) {
		*stanza = {};
		read_rename(table, file, rest);
	} else if (is_one_of(word, stanza_ends, sizeof(stanza_ends) / sizeof(stanza_ends[0]))) {
		*stanza = {};
		stanza->mapping = strcmp(word, "mapping") == 0;
	} else {
		while (is_blank(*rest))
			rest++;
		if (stanza->mapping ? strcmp(word, "script") != 0 && strcmp(word, "map") != 0 : stanza->record == 0)
			return refuse(table, "misplaced option");
		if (*rest == '\0')
			return refuse(table, "option with empty value");
		if (stanza->mapping)
			return true;
		r = &table->records[stanza->record - 1];
		read_option(&r->options, file, word, rest);
		if (stanza->first >= 0)
			read_option(&r->first[stanza->first], file, word, rest);
	}
	return true;
}

unsigned
read_interfaces_lines(ifupdown_table *table, int file, line_source *source,
    include_function *include, void *context)
{
	line_buffer line = {};
	unsigned findings = 0;
	size_t number = 0;
	size_t first;
	stanza_state stanza = {};
	const char *physical;
	size_t length;

	while (next_line(source, &physical, &length, &findings)) {
		first = ++number;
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
			else
				number++;
		}
		if (!append_bounded(&line, physical, length, &findings) || line.data == nullptr)
			continue;
		if (!read_logical_line(table, file, line.data, &stanza, include, context)) {
			table->refusal_line = first;
			findings |= finding_refused;
			break;
		}
	}
	free(line.data);
	return findings;
}

unsigned
parse_interfaces(ifupdown_table *table, int file, const char *text, size_t size,
    include_function *include, void *context)
{
	text_lines lines = {text, size, 0};
	line_source source = text_line_source(&lines);

	return read_interfaces_lines(table, file, &source, include, context);
}

/*
 * An INI file of systemd's or GLib's kind, handed over one assignment at a
 * time with its section: blanks around keys and values dropped, comment
 * lines, the last assignment winning.
 */
struct ini_syntax {
	bool semicolon_comments;  /* systemd's; GLib's key files know only # */
	bool continued_lines;     /* systemd's final backslash, and its byte order mark */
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

static bool
is_comment(const char *line, size_t length, ini_syntax syntax)
{
	while (length > 0 && is_blank(*line)) {
		line++;
		length--;
	}
	return length > 0 && (*line == '#' || (syntax.semicolon_comments && *line == ';'));
}

/* systemd's continued line: one that ends in a backslash that no backslash escapes. */
static bool
is_continued(const char *line, size_t length)
{
	size_t backslashes = 0;

	while (backslashes < length && line[length - 1 - backslashes] == '\\')
		backslashes++;
	return backslashes % 2 == 1;
}

/*
 * A NUL ends a line of systemd's files as a newline does; the shared reader
 * of lines drops the rest of such a line, which holds no setting that
 * either owner would take.  Comment lines are dropped before lines are
 * joined, also inside a continued line, as systemd drops them.  malformed:
 * set at a section line without its closing bracket, which makes systemd
 * refuse the file.
 */
static unsigned
parse_ini(line_source *source, ini_syntax syntax, assignment_function *assign, void *context, bool *malformed)
{
	static constexpr char byte_order_mark[] = "\xef\xbb\xbf";
	line_buffer line = {};
	line_buffer section = {};
	unsigned findings = 0;
	const char *physical;
	size_t length;
	bool first = true;
	char *start;

	(void)append(&section, "", 0);
	while (next_line(source, &physical, &length, &findings)) {
		if (first && syntax.continued_lines && length >= 3 && memcmp(physical, byte_order_mark, 3) == 0) {
			physical += 3;
			length -= 3;
		}
		first = false;
		if (is_comment(physical, length, syntax))
			continue;
		line.length = 0;
		while (syntax.continued_lines && is_continued(physical, length)) {
			(void)append_bounded(&line, physical, length - 1, &findings);
			(void)append_bounded(&line, " ", 1, &findings);
			do {
				/* The last line's backslash is a blank, as there is nothing to join. */
				if (!next_line(source, &physical, &length, &findings)) {
					length = 0;
					goto joined;
				}
			} while (is_comment(physical, length, syntax));
		}
	joined:
		if (!append_bounded(&line, physical, length, &findings))
			continue;
		start = line.data;
		while (is_blank(*start))
			start++;
		if (*start == '\0')
			continue;
		if (*start == '[') {
			char *end = start + strlen(start);

			while (end > start && is_blank(end[-1]))
				end--;
			if (malformed != nullptr && end[-1] != ']')
				*malformed = true;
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

/*
 * The settings without which networkd refuses a kind: at least one of a
 * kind's entries must be set.
 */
struct required_setting {
	const char *kind;
	const char *section;
	const char *key;
};

static constexpr required_setting required_settings[] = {
	{"vlan", "[VLAN]", "Id"}, {"vxlan", "[VXLAN]", "VNI"}, {"vxlan", "[VXLAN]", "Id"},
	{"veth", "[Peer]", "Name"}, {"vxcan", "[VXCAN]", "Peer"}, {"vrf", "[VRF]", "Table"},
	{"vrf", "[VRF]", "TableId"}, {"wireguard", "[WireGuard]", "PrivateKey"},
	{"wireguard", "[WireGuard]", "PrivateKeyFile"}, {"ip6tnl", "[Tunnel]", "Mode"},
};

/* systemd-networkd's kinds (systemd.netdev(5)). */
static constexpr const char *netdev_kinds[] = {
	"bareudp", "batadv", "bond", "bridge", "dummy", "erspan", "fou", "geneve", "gre", "gretap", "ifb", "ip6gre",
	"ip6gretap", "ip6tnl", "ipip", "ipvlan", "ipvtap", "l2tp", "macsec", "macvlan", "macvtap", "netdevsim", "nlmon",
	"sit", "tap", "tun", "vcan", "veth", "vlan", "vrf", "vti", "vti6", "vxcan", "vxlan", "wireguard", "wlan", "xfrm",
};

/*
 * Kinds whose links have no Ethernet address: networkd refuses to make one
 * with MACAddress=.
 */
static constexpr const char *kinds_without_ethernet[] = {
	"bareudp", "gre", "ip6gre", "ip6tnl", "ipip", "sit", "vcan", "vti", "vti6", "vxcan", "wireguard", "xfrm",
};

/* Kinds that make their links' addresses whatever MACAddress= says. */
static constexpr const char *kinds_ignoring_address[] = {"tun", "tap", "l2tp", "nlmon"};

/* Kind=: networkd ignores a value that is no kind, or that differs from the kind already set. */
static void
assign_kind(char **to, const char *value)
{
	if (is_one_of(value, netdev_kinds, sizeof(netdev_kinds) / sizeof(netdev_kinds[0])) && *to == nullptr)
		replace(to, value);
}

/* The value of MACAddress= that networkd keeps: a valid address, "none", or the reset of an empty one. */
static void
assign_address(char **to, const char *value)
{
	unsigned char address[6];

	if (*value == '\0') {
		free(*to);
		*to = nullptr;
	} else if (strcmp(value, "none") == 0 || parse_mac_address(value, address)) {
		replace(to, value);
	}
}

static void
assign_netdev(void *context, const char *section, const char *key, const char *value)
{
	auto keys = static_cast<netdev_keys *>(context);
	constexpr size_t required_count = sizeof(required_settings) / sizeof(required_settings[0]);

	if (strcmp(section, "[Match]") == 0) {
		/* networkd ignores a key that it does not know, as it ignores one in any section. */
		for (int k = 0; k < match_key_count; k++) {
			if (strcmp(key, match_keys[k]) == 0 && *value == '\0') {
				free(keys->conditions[k]);
				keys->conditions[k] = nullptr;
			} else if (strcmp(key, match_keys[k]) == 0) {
				replace(&keys->conditions[k], value);
			}
		}
		return;
	}
	for (size_t i = 0; i < required_count; i++) {
		if (strcmp(section, required_settings[i].section) == 0 && strcmp(key, required_settings[i].key) == 0) {
			if (*value != '\0')
				keys->required |= 1u << i;
			else
				keys->required &= ~(1u << i);
		}
	}
	if (strcmp(section, "[Peer]") == 0) {
		if (strcmp(key, "Name") == 0)
			replace(&keys->peer_name, value);
		else if (strcmp(key, "MACAddress") == 0)
			assign_address(&keys->peer_address, value);
		return;
	}
	if (strcmp(section, "[NetDev]") != 0)
		return;
	if (strcmp(key, "Name") == 0)
		replace(&keys->name, value);
	else if (strcmp(key, "Kind") == 0)
		assign_kind(&keys->kind, value);
	else if (strcmp(key, "MACAddress") == 0)
		assign_address(&keys->address, value);
}

unsigned
read_netdev_lines(netdev_keys *keys, line_source *source)
{
	return parse_ini(source, {true, true}, assign_netdev, keys, &keys->malformed);
}

unsigned
parse_netdev(netdev_keys *keys, const char *text, size_t size)
{
	text_lines lines = {text, size, 0};
	line_source source = text_line_source(&lines);

	return read_netdev_lines(keys, &source);
}

void
free_netdev_keys(netdev_keys *keys)
{
	free(keys->name);
	free(keys->kind);
	free(keys->address);
	free(keys->peer_name);
	free(keys->peer_address);
	for (char *condition : keys->conditions)
		free(condition);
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
		unsigned char address[6];

		/* Six bytes: NetworkManager sets no address of twenty, InfiniBand's, on these links. */
		keys->address = is_mac_address(value) && parse_mac_address(value, address);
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
	line_source source = text_line_source(&lines);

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

int
hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static bool
is_hex_digit(char c)
{
	return hex_value(c) >= 0;
}

bool
is_mac_address(const char *value)
{
	return is_hex_digit(value[0]) && is_hex_digit(value[1]) && value[2] == ':';
}

bool
parse_mac_address(const char *value, unsigned char address[6])
{
	char separator = '\0';
	size_t digits_per_field;
	size_t bytes = 0;
	const char *c = value;

	for (const char *s = value; *s != '\0' && separator == '\0'; s++) {
		if (*s == ':' || *s == '-' || *s == '.')
			separator = *s;
	}
	digits_per_field = separator == '.' ? 4 : 2;
	for (;;) {
		unsigned field = 0;
		size_t digits = 0;

		while (digits < digits_per_field && is_hex_digit(*c)) {
			field = field * 16 + static_cast<unsigned>(hex_value(*c++));
			digits++;
		}
		if (digits == 0 || bytes + digits_per_field / 2 > 6)
			return false;
		for (size_t i = digits_per_field / 2; i > 0; i--)
			address[bytes++] = static_cast<unsigned char>(field >> (8 * (i - 1)));
		if (*c == '\0')
			return bytes == 6;
		if (*c++ != separator)
			return false;
	}
}

static bool
is_in(const char *word, const char *const *list, size_t count)
{
	return word != nullptr && is_one_of(word, list, count);
}

bool
is_interface_name(const char *name)
{
	size_t length = strlen(name);
	bool numeric = true;

	if (length == 0 || length >= 16 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	for (const char *c = name; *c != '\0'; c++) {
		auto byte = static_cast<unsigned char>(*c);

		if (byte <= 32 || byte >= 127 || *c == ':' || *c == '/')
			return false;
		numeric = numeric && *c >= '0' && *c <= '9';
	}
	return !numeric;
}

/* Whether an address of MACAddress= is one that the link takes: not all zeroes, not the broadcast address. */
static bool
is_usable_address(const char *value, bool *usable)
{
	unsigned char address[6];
	bool zero = true;
	bool broadcast = true;

	if (value == nullptr || !parse_mac_address(value, address))
		return false;
	for (unsigned char byte : address) {
		zero = zero && byte == 0;
		broadcast = broadcast && byte == 0xff;
	}
	*usable = !zero && !broadcast;
	return true;
}

bool
kind_has_ethernet(const char *kind)
{
	return !is_in(kind, kinds_without_ethernet, sizeof(kinds_without_ethernet) / sizeof(kinds_without_ethernet[0]));
}


netdev_verdict
judge_netdev(const netdev_keys *keys)
{
	constexpr size_t kind_count = sizeof(netdev_kinds) / sizeof(netdev_kinds[0]);
	constexpr size_t required_count = sizeof(required_settings) / sizeof(required_settings[0]);
	netdev_verdict v = {};
	bool needs = false;
	bool has = false;
	bool usable = true;
	bool given;

	if (keys->malformed || keys->name == nullptr || !is_interface_name(keys->name) ||
	    !is_in(keys->kind, netdev_kinds, kind_count))
		return v;
	for (size_t i = 0; i < required_count; i++) {
		if (strcmp(keys->kind, required_settings[i].kind) == 0) {
			needs = true;
			has = has || (keys->required & (1u << i)) != 0;
		}
	}
	if (needs && !has)
		return v;
	/* A MACAddress= that the kind cannot take, or the kernel refuses, refuses the link. */
	given = is_usable_address(keys->address, &usable);
	if (given && (!usable || !kind_has_ethernet(keys->kind)))
		return v;
	v.made = true;
	/* A VLAN without an address of its own takes its parent's. */
	if (strcmp(keys->kind, "vlan") == 0)
		v.fixed = true;
	else
		v.fixed = given && !is_in(keys->kind, kinds_ignoring_address,
		                          sizeof(kinds_ignoring_address) / sizeof(kinds_ignoring_address[0]));
	if (strcmp(keys->kind, "veth") == 0 && keys->peer_name != nullptr && is_interface_name(keys->peer_name)) {
		v.peer_made = true;
		v.peer_fixed = is_usable_address(keys->peer_address, &usable) && usable;
	}
	return v;
}

const char *const match_keys[match_key_count] = {
	"Host", "Virtualization", "KernelCommandLine", "KernelVersion", "Credential", "Architecture", "Firmware",
};

static bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static bool
is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int
sign(long difference)
{
	return (difference > 0) - (difference < 0);
}

/*
 * Segment by segment: '~' before anything (a pre-release), '-' before '^'
 * before '.', numbers by value and newer than letters, letters as bytes,
 * the longer newer; other bytes are skipped.
 */
int
compare_versions(const char *a, const char *b)
{
	if (*a == '\0' || *b == '\0')
		return sign((*a != '\0') - (*b != '\0'));
	for (;;) {
		const char *a_end;
		const char *b_end;
		int r;

		while (*a != '\0' && !is_digit(*a) && !is_letter(*a) && strchr("~-^.", *a) == nullptr)
			a++;
		while (*b != '\0' && !is_digit(*b) && !is_letter(*b) && strchr("~-^.", *b) == nullptr)
			b++;
		if (*a == '~' || *b == '~') {
			if ((r = sign((*a != '~') - (*b != '~'))) != 0)
				return r;
			a++;
			b++;
		}
		if (*a == '\0' || *b == '\0')
			return sign(strcmp(a, b));
		for (char separator : "-^.") {
			if (separator != '\0' && (*a == separator || *b == separator)) {
				if ((r = sign((*a != separator) - (*b != separator))) != 0)
					return r;
				a++;
				b++;
			}
		}
		if (is_digit(*a) || is_digit(*b)) {
			for (a_end = a; is_digit(*a_end); a_end++)
				;
			for (b_end = b; is_digit(*b_end); b_end++)
				;
			if ((r = sign((a != a_end) - (b != b_end))) != 0)
				return r;
			while (*a == '0')
				a++;
			while (*b == '0')
				b++;
			if ((r = sign((a_end - a) - (b_end - b))) != 0)
				return r;
			if ((r = sign(strncmp(a, b, static_cast<size_t>(a_end - a)))) != 0)
				return r;
		} else {
			for (a_end = a; is_letter(*a_end); a_end++)
				;
			for (b_end = b; is_letter(*b_end); b_end++)
				;
			size_t shorter = static_cast<size_t>(a_end - a < b_end - b ? a_end - a : b_end - b);

			if ((r = sign(memcmp(a, b, shorter))) != 0)
				return r;
			if ((r = sign((a_end - a) - (b_end - b))) != 0)
				return r;
		}
		a = a_end;
		b = b_end;
	}
}

/*
 * The next word of text as systemd splits a command line: blanks between
 * words, quotes removed, a backslash taking the next byte as it is.  Null
 * at the end; the word is written to word, cut at size.
 */
static const char *
next_unquoted_word(const char *text, char *word, size_t size)
{
	size_t length = 0;
	char quote = '\0';

	while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
		text++;
	if (*text == '\0')
		return nullptr;
	for (; *text != '\0'; text++) {
		char c = *text;

		if (quote == '\0' && (c == ' ' || c == '\t' || c == '\n' || c == '\r'))
			break;
		if (c == '\\' && text[1] != '\0') {
			c = *++text;
		} else if (quote == '\0' && (c == '\'' || c == '"')) {
			quote = c;
			continue;
		} else if (c == quote) {
			quote = '\0';
			continue;
		}
		if (length + 1 < size)
			word[length++] = c;
	}
	word[length] = '\0';
	return text;
}

static bool
command_line_has(const char *command_line, const char *parameter)
{
	size_t size = strlen(command_line) + 1;
	auto word = static_cast<char *>(malloc(size));
	bool found = false;
	const char *at = command_line;

	if (word == nullptr)
		return false;
	while (!found && (at = next_unquoted_word(at, word, size)) != nullptr) {
		size_t length = strlen(parameter);

		if (strchr(parameter, '=') != nullptr)
			found = strcmp(word, parameter) == 0;
		else
			found = strncmp(word, parameter, length) == 0 && (word[length] == '\0' || word[length] == '=');
	}
	free(word);
	return found;
}

/* The comparisons of KernelVersion=, the longer first where one begins another. */
static constexpr const char *orders[] = {"<=", ">=", "<", ">", "!=", "="};

/* KernelVersion=: blank-separated expressions, each a comparison or a glob, all of which must hold; -1: refused. */
static int
kernel_version_holds(const char *release, const char *parameter)
{
	size_t size = strlen(parameter) + 1;
	auto word = static_cast<char *>(malloc(size));
	const char *at = parameter;
	bool first = true;
	int holds = 1;

	if (word == nullptr)
		return -1;
	while (holds == 1 && (at = next_unquoted_word(at, word, size)) != nullptr) {
		const char *s = word;
		int order = -1;

		for (int o = 0; o < 6 && order < 0; o++) {
			if (strncmp(s, orders[o], strlen(orders[o])) == 0) {
				order = o;
				s += strlen(orders[o]);
			}
		}
		if (order < 0) {
			holds = fnmatch(s, release, 0) == 0;
		} else {
			int r;

			while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
				s++;
			/* The first expression may have blanks between its comparison and its version. */
			if (*s == '\0' && (!first || (at = next_unquoted_word(at, word, size)) == nullptr)) {
				holds = -1;
				break;
			}
			if (*s == '\0')
				s = word;
			r = compare_versions(release, s);
			holds = order == 0 ? r <= 0 : order == 1 ? r >= 0 : order == 2 ? r < 0 : order == 3 ? r > 0 :
			    order == 4 ? r != 0 : r == 0;
		}
		first = false;
	}
	free(word);
	return holds;
}

/* systemd's names of architectures, and the names that uname gives them. */
static constexpr const char *architectures[] = {
	"x86", "x86-64", "ppc", "ppc-le", "ppc64", "ppc64-le", "ia64", "parisc", "parisc64", "s390", "s390x", "sparc",
	"sparc64", "mips", "mips-le", "mips64", "mips64-le", "alpha", "arm", "arm-be", "arm64", "arm64-be", "sh",
	"sh64", "m68k", "tilegx", "cris", "nios2", "riscv32", "riscv64", "arc", "arc-be", "loongarch64",
};

static const char *
architecture_of_machine(const char *machine)
{
	static constexpr const char *names[][2] = {
		{"x86_64", "x86-64"}, {"i386", "x86"}, {"i486", "x86"}, {"i586", "x86"}, {"i686", "x86"},
		{"aarch64", "arm64"}, {"aarch64_be", "arm64-be"}, {"ppc64le", "ppc64-le"}, {"ppc64", "ppc64"},
		{"ppcle", "ppc-le"}, {"ppc", "ppc"}, {"s390x", "s390x"}, {"s390", "s390"}, {"riscv64", "riscv64"},
		{"riscv32", "riscv32"}, {"loongarch64", "loongarch64"}, {"ia64", "ia64"}, {"parisc64", "parisc64"},
		{"parisc", "parisc"}, {"sparc64", "sparc64"}, {"sparc", "sparc"}, {"m68k", "m68k"}, {"alpha", "alpha"},
		{"mips64", "mips64"}, {"mips", "mips"},
	};
	size_t length = strlen(machine);

	for (const auto &name : names) {
		if (strcmp(machine, name[0]) == 0)
			return name[1];
	}
	/* armv7l, armv8l, armv5tel...: the last letter tells the byte order. */
	if (strncmp(machine, "arm", 3) == 0 && length > 3)
		return machine[length - 1] == 'b' ? "arm-be" : "arm";
	return nullptr;
}

/* What networkd was built for, as this program was. */
static const char *
native_architecture(void)
{
#if defined(__x86_64__)
	return "x86-64";
#elif defined(__i386__)
	return "x86";
#elif defined(__aarch64__) && defined(__AARCH64EB__)
	return "arm64-be";
#elif defined(__aarch64__)
	return "arm64";
#elif defined(__arm__) && defined(__ARMEB__)
	return "arm-be";
#elif defined(__arm__)
	return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
	return "riscv64";
#else
	return nullptr;
#endif
}

/* A machine ID as systemd reads one: 32 hex digits, or the same in a UUID's groups; false: none. */
static bool
parse_id128(const char *text, char digits[33])
{
	size_t n = 0;

	for (size_t i = 0; text[i] != '\0'; i++) {
		bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;

		if (text[i] == '-' && dash_place && strlen(text) == 36)
			continue;
		if (!is_hex_digit(text[i]) || n == 32)
			return false;
		digits[n++] = static_cast<char>(text[i] | 0x20);
	}
	digits[n] = '\0';
	return n == 32 && (strlen(text) == 32 || strlen(text) == 36);
}

/* One key's test: 1 holds, 0 does not, -1 refused (which fails even when negated), -2 undecided. */
static int
condition_holds(int key, const char *parameter, const system_facts *facts)
{
	char id[33];
	char machine_id[33];
	const char *architecture;

	switch (key) {
	case match_host:
		if (parse_id128(parameter, id))
			return facts->machine_id == nullptr || !parse_id128(facts->machine_id, machine_id) ? -1 :
			    strcmp(id, machine_id) == 0;
		return facts->host_name == nullptr ? -2 : fnmatch(parameter, facts->host_name, FNM_CASEFOLD) == 0;
	case match_kernel_command_line:
		return facts->command_line == nullptr ? -2 : command_line_has(facts->command_line, parameter);
	case match_kernel_version:
		return facts->release == nullptr ? -2 : kernel_version_holds(facts->release, parameter);
	case match_architecture:
		if (facts->machine == nullptr || (architecture = architecture_of_machine(facts->machine)) == nullptr)
			return -2;
		if (strcmp(parameter, "native") == 0)
			return native_architecture() == nullptr ? -2 : strcmp(architecture, native_architecture()) == 0;
		/* A name that systemd does not know is not this machine's. */
		return is_one_of(parameter, architectures, sizeof(architectures) / sizeof(architectures[0])) &&
		    strcmp(architecture, parameter) == 0;
	default:
		return -2;
	}
}

match_verdict
judge_match(const netdev_keys *keys, const system_facts *facts)
{
	match_verdict v = {match_result::matches, 0};

	for (int k = 0; k < match_key_count; k++) {
		const char *parameter = keys->conditions[k];
		bool negate;
		int holds;

		if (parameter == nullptr)
			continue;
		negate = *parameter == '!';
		holds = condition_holds(k, parameter + negate, facts);
		if (holds == -2) {
			v.undecided_keys |= 1u << k;
		} else if (holds < 0 || (holds == 1) == negate) {
			v.result = match_result::fails;
			return v;
		}
	}
	if (v.undecided_keys != 0)
		v.result = match_result::undecided;
	return v;
}
