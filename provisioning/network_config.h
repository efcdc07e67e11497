/*
 * The readings of the network configuration that nodemark-generator needs:
 * ifupdown's interfaces files, systemd-networkd's .netdev files and
 * NetworkManager's keyfiles.  Each routine reads one file's bytes from a
 * buffer, so that the generator, which opens the files, and the fuzz
 * target share the same code.
 */
#ifndef NETWORK_CONFIG_H
#define NETWORK_CONFIG_H

#include <cstddef>

#include "name_map.h"

/*
 * What a parser met in a file besides its settings, or-ed together: a NUL
 * byte (binary data where text belongs), a line longer than its owner reads.
 */
constexpr unsigned finding_nul = 1;
constexpr unsigned finding_overlong_line = 2;
constexpr unsigned finding_refused = 4;  /* ifupdown refused a line: see the table's refusal */

/*
 * systemd's longest line of a unit or network file (LONG_LINE_MAX), 1 MiB,
 * and the longest that a reading holds: a longer line is cut there, with
 * finding_overlong_line, so that a reading's memory is bounded by it
 * whatever the file's size.
 */
constexpr size_t long_line_max = 1048576;

/*
 * Where a reading takes its physical lines from: next gives the next one,
 * without its newline and at most long_line_max bytes long (a longer one
 * cut, with finding_overlong_line), or false at the end.  A line stays
 * valid until the next call.
 */
struct line_source {
	bool (*next)(line_source *source, const char **line, size_t *length, unsigned *findings);
	void *context;
};

/* A buffer's lines, from offset on, as a line_source: how a reading takes a file held whole. */
struct text_lines {
	const char *text;
	size_t size;
	size_t offset;
};

line_source text_line_source(text_lines *lines);

/* What an ifupdown stanza makes. */
enum class made_kind : unsigned char { none, bridge, bond, vlan };

/*
 * What a stanza's options make of its interface: the first file with an
 * option that makes it, what it makes, whether it fixes the address.
 */
struct made_by_options {
	int made_file;
	made_kind kind;
	bool address;     /* bridge_hw, or one hwaddress, not random */
	unsigned char hwaddresses;  /* its hwaddress lines, up to 2: two make no address */
	bool random;      /* the last hwaddress is random */
};

/* The address families of iface lines, as ifupdown numbers them here. */
constexpr int family_count = 4;

/*
 * What the files say of one interface name, gathered over every stanza and
 * line that names it.  Files are the caller's numbers; -1 is none.
 */
struct iface_record {
	const char *name;  /* the table's copy */
	made_by_options options;  /* of all its stanzas, a template's included */
	/* Of its first stanza of each family, which a later stanza inherits. */
	made_by_options first[family_count];
	unsigned char first_seen;  /* the families whose first stanza has been read, a bit each */
	bool stanza;      /* named on an iface line */
	bool boot;        /* named on an auto or allow-auto line */
	bool hotplug;     /* named on an allow-hotplug line */
	int rename_file;  /* the first file that renames an interface to it */
};

/*
 * Every interface named in ifupdown's files, numbered as the names are;
 * and the last line that ifupdown refused, where it stopped reading that
 * file (refusal null: none).
 */
struct ifupdown_table {
	name_map names;
	iface_record *records;
	size_t count;
	size_t capacity;
	const char *refusal;
	size_t refusal_line;
};

/*
 * Called at each source (directory false) or source-directory line, with
 * its words as written, before the rest of the file is read: ifupdown reads
 * an included file where the line stands.
 */
typedef void include_function(void *context, bool directory, const char *words);

/*
 * Reads one interfaces file into the table as ifupdown reads it: comment
 * lines, lines continued by a final backslash, stanzas that end at the next
 * top-level line, a template's options copied where a stanza inherits it.
 * file: the caller's number for the file.  Returns the findings; at a line
 * that ifupdown refuses (an option outside a stanza or without a value, an
 * iface line that it cannot take), the file ends there, with
 * finding_refused and the table's refusal.  A stanza's options count only
 * inside that file, as ifupdown's stanzas end at the file's end.
 */
unsigned parse_interfaces(ifupdown_table *table, int file, const char *text, size_t size,
    include_function *include, void *context);
unsigned read_interfaces_lines(ifupdown_table *table, int file, line_source *source,
    include_function *include, void *context);

const iface_record *find_iface(const ifupdown_table *table, const char *name);

void free_ifupdown_table(ifupdown_table *table);

/*
 * The keys of a .netdev's [Match] section that networkd 252 evaluates: of
 * each, the last assignment counts ('!' before the value negates it, an
 * empty one drops the key), and every key that is set must match.
 */
enum match_key { match_host, match_virtualization, match_kernel_command_line, match_kernel_version,
	match_credential, match_architecture, match_firmware, match_key_count };
extern const char *const match_keys[match_key_count];

/*
 * The keys of a .netdev (or one of its drop-ins) that tell what it makes,
 * each the last assignment's value that systemd-networkd takes, or null.
 */
struct netdev_keys {
	char *name;
	char *kind;
	char *address;       /* a valid address, "none" or null: networkd ignores others */
	char *peer_name;     /* a veth's [Peer] Name= */
	char *peer_address;  /* and its MACAddress= */
	unsigned required;   /* the kinds' required settings that are set, a bit each */
	char *conditions[match_key_count];  /* [Match]: each key's last value, or null */
	bool malformed;      /* a section line without its ]: networkd refuses the file */
};

/* Reads one file's assignments over those already in keys; returns the findings. */
unsigned parse_netdev(netdev_keys *keys, const char *text, size_t size);
unsigned read_netdev_lines(netdev_keys *keys, line_source *source);

void free_netdev_keys(netdev_keys *keys);

/*
 * What systemd-networkd makes of a .netdev read whole: whether it makes the
 * interface of Name= (and a veth's peer), and whether MACAddress= fixes its
 * address.
 */
struct netdev_verdict {
	bool made;
	bool fixed;
	bool peer_made;
	bool peer_fixed;
};

netdev_verdict judge_netdev(const netdev_keys *keys);

/*
 * What the machine is, as networkd will see it: the kernel's command line,
 * uname's machine and release, the host name, the machine ID (32 hex
 * digits).  A null one is not known: a key that needs it is undecided.
 */
struct system_facts {
	const char *command_line;
	const char *machine;
	const char *release;
	const char *host_name;
	const char *machine_id;
};

enum class match_result : unsigned char { matches, fails, undecided };

struct match_verdict {
	match_result result;
	unsigned undecided_keys;  /* the keys that facts cannot decide, a bit each (1 << match_key) */
};

/* Whether networkd makes the .netdev on a machine of these facts. */
match_verdict judge_match(const netdev_keys *keys, const system_facts *facts);

/*
 * systemd's comparison of versions (strverscmp_improved): <0, 0 or >0 as a
 * is older, the same or newer than b.
 */
int compare_versions(const char *a, const char *b);

/* Whether links of a .netdev's Kind= have an Ethernet address: networkd refuses MACAddress= in the others. */
bool kind_has_ethernet(const char *kind);

/* Whether the kernel takes name as an interface's name, as networkd checks it. */
bool is_interface_name(const char *name);

/*
 * The keys of a NetworkManager keyfile that tell what it makes, as
 * nm-settings-keyfile(5) names them, aliases read as their settings.
 */
struct keyfile_keys {
	char *type;            /* connection.type */
	char *interface_name;  /* connection.interface-name, else that of the type's own group */
	char *uuid;            /* connection.uuid */
	bool address;          /* bridge.mac-address or ethernet.cloned-mac-address gives one */
	bool manual;           /* connection.autoconnect=false: not started at boot */
	bool invalid;          /* a line that GLib's key file reader refuses: NetworkManager takes nothing */
	char *group_names;     /* the interface-name of each other group, "group\0value\0" after another */
	size_t group_names_length;
};

/*
 * Reads a keyfile as GLib's key file reader, which NetworkManager reads them
 * with: blanks before a line dropped, # comments, [group] lines, key=value
 * lines, and any other line, or a key before the first group, refusing the
 * whole file (keys->invalid).
 */
unsigned parse_keyfile(keyfile_keys *keys, const char *text, size_t size);
unsigned read_keyfile_lines(keyfile_keys *keys, line_source *source);

void free_keyfile_keys(keyfile_keys *keys);

/* Whether value begins as a MAC address does: two hex digits and a colon. */
bool is_mac_address(const char *value);

/* A hexadecimal digit's value, or -1 where c is none. */
int hex_value(char c);

/*
 * A MAC address as systemd reads one: six fields of one or two hex digits
 * between colons or between dashes, or three of up to four between dots.
 */
bool parse_mac_address(const char *value, unsigned char address[6]);

#endif
