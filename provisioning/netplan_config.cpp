/*
 * netplan's YAML, read a line at a time as libyaml reads it, into netplan
 * 0.106's model of the definitions that make interfaces.  What libyaml
 * reads and this reading does not (anchors, aliases, tags, block scalars,
 * a flow collection or a quoted scalar over several lines, a plain scalar
 * continued on the next line, complex keys, directives, an overlong line)
 * leaves the whole reading undecided, never guessed.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>

#include "netplan_config.h"

/* The depth of nodes whose keys the model reads; deeper keys are read but not kept. */
static constexpr int kept_depth = 6;
/* The block collections open at once: deeper, the reading is undecided. */
static constexpr int max_frames = 64;
// Counted with the terminating NUL: a key of 255 bytes is kept whole, while one of 256 is cut by
// set_path() and flagged in long_key.
static constexpr size_t key_max = 256;

// The null kind covers both a value that is absent and the plain words that plain_kind() takes as
// null. A quoted scalar is of kind scalar whatever it holds, so "null" in quotes is a text.
enum class node_kind : unsigned char { mapping, sequence, scalar, null };

// One open block collection. Its indent is the column at which its entries start, a long so that
// it compares with a line's column and with the root's -1 without a change of sign.
struct block_frame {
	long indent;
	bool sequence;
};

// The state of one file's reading. read_netplan_lines() makes a zeroed one for each file and frees
// it at the end, while the netplan_reading that points to it lives on and gathers the definitions
// of several files.
struct parser_state {
	int file;
	size_t line;
	// frames[d] is the open collection that is itself the node of depth d. Its entries are nodes
	// of depth d + 1, and path[d] holds the key, or "-", of the entry being read.
	block_frame frames[max_frames];
	int frame_count;
	bool pending;            /* a node whose value starts on a later line */
	long pending_indent;     /* the column of its key or dash, -1 for the root */
	int pending_depth;
	bool pending_in_mapping; /* a mapping's value, which a sequence may give at the key's column */
	bool scalar_done;        /* the last line ended a scalar: a deeper line would continue it */
	bool document;           /* a --- has been read, or content */
	bool ended;              /* the first document has ended: libyaml reads no further */
	bool directive;          /* a %YAML directive, which a --- must follow */
	char path[kept_depth][key_max];
	bool long_key[kept_depth];
	/* The model's place: the type block and the definition being read. */
	int type;                /* -1: none */
	// Set to unset when a type block starts, and copied into a definition when that definition is
	// first added. A renderer key therefore reaches the definitions that come after it in the
	// block.
	netplan_renderer type_renderer;
	// The number that add_name() gave, so the definition itself is devices[device - 1]. While it
	// is 0, nodes below the third level are passed over.
	size_t device;           /* plus one; 0: none */
	// Shared scratch for the scalar or flow key being read. The next scalar overwrites it, so
	// whatever the model keeps must be copied out first, as set_path() and the strdup() calls do.
	char value[4096];
};

// One block below network:. The keys listed here are those that the type takes beyond the common
// and physical ones; for vrfs, takes_key() asks vrf_keys alone.
struct type_entry {
	const char *name;
	netplan_type type;
	const char *const *keys;
};

/* The keys that netplan 0.106 takes in every definition, and in each type's, as it answers them. */
static constexpr const char *common_keys[] = {"renderer", "dhcp4", "dhcp6", "ipv6-mtu", "ipv6-privacy", "link-local",
	"ignore-carrier", "critical", "dhcp-identifier", "dhcp4-overrides", "dhcp6-overrides", "accept-ra", "addresses",
	"ipv6-address-generation", "ipv6-address-token", "nameservers", "macaddress", "mtu", "optional",
	"optional-addresses", "activation-mode", "routes", "routing-policy", "neigh-suppress", "networkmanager",
	"gateway4", "gateway6", "openvswitch", nullptr};
// Taken in addition to the common keys, but just for the types that is_physical() names.
static constexpr const char *physical_keys[] = {"match", "set-name", "wakeonlan", "emit-lldp",
	"receive-checksum-offload", "transmit-checksum-offload", "tcp-segmentation-offload",
	"tcp6-segmentation-offload", "generic-segmentation-offload", "generic-receive-offload",
	"large-receive-offload", "wakeonwlan", nullptr};
static constexpr const char *ethernet_keys[] = {"auth", "link", "virtual-function-count", "embedded-switch-mode",
	"delay-virtual-functions-rebind", "infiniband-mode", nullptr};
static constexpr const char *wifi_keys[] = {"auth", "access-points", "regulatory-domain", nullptr};
static constexpr const char *modem_keys[] = {"apn", "auto-config", "device-id", "network-id", "number", "password",
	"pin", "sim-id", "sim-operator-id", "username", nullptr};
static constexpr const char *member_keys[] = {"interfaces", "parameters", nullptr};
static constexpr const char *tunnel_keys[] = {"link", "mode", "local", "remote", "ttl", "key", "keys", "mark",
	"port", "peers", "id", "type-of-service", "mac-learning", "limit", "arp-proxy", "notifications",
	"short-circuit", "checksums", "extensions", "port-range", "flow-label", "do-not-fragment", nullptr};
static constexpr const char *vlan_keys[] = {"id", "link", nullptr};
// A complete list, not an addition: a key such as dhcp4 is in common_keys and yet not taken in a
// VRF.
static constexpr const char *vrf_keys[] = {"renderer", "routes", "routing-policy", "networkmanager", "openvswitch",
	"interfaces", "table", nullptr};

// p->type is an index into this table, so its rows are found by position once a block's name has
// been matched.
static constexpr type_entry types[] = {
	{"ethernets", netplan_type::ethernet, ethernet_keys}, {"wifis", netplan_type::wifi, wifi_keys},
	{"modems", netplan_type::modem, modem_keys}, {"bridges", netplan_type::bridge, member_keys},
	{"bonds", netplan_type::bond, member_keys}, {"tunnels", netplan_type::tunnel, tunnel_keys},
	{"vlans", netplan_type::vlan, vlan_keys}, {"vrfs", netplan_type::vrf, vrf_keys},
	{"nm-devices", netplan_type::nm_device, ethernet_keys},
};

/* The keys of a definition that netplan reads as booleans, as g_ascii_strcasecmp does. */
static constexpr const char *boolean_keys[] = {"dhcp4", "dhcp6", "critical", "optional", "accept-ra",
	"ignore-carrier", "ipv6-privacy", "wakeonlan", "emit-lldp", "receive-checksum-offload",
	"transmit-checksum-offload", "tcp-segmentation-offload", "tcp6-segmentation-offload",
	"generic-segmentation-offload", "generic-receive-offload", "large-receive-offload", "neigh-suppress",
	"mac-learning", "arp-proxy", "notifications", "short-circuit", nullptr};
// check_boolean() walks this list and false_words with one index and stops at the end of this one.
// The two must keep the same number of words, or the longer would be read short or the shorter
// past its end.
static constexpr const char *true_words[] = {"true", "on", "yes", "y", nullptr};
static constexpr const char *false_words[] = {"false", "off", "no", "n", nullptr};

/*
 * A tunnel's modes: the address family of its local and remote (0: not
 * checked here), the Kind= of the .netdev that netplan writes for it, and
 * the renderers that can make it.
 */
struct tunnel_mode {
	const char *name;
	unsigned char family;
	const char *netdev_kind;
	bool networkd;
	bool network_manager;
};

// A definition keeps its mode as a position in this table, in a signed char with -1 for none. A
// new row must keep vxlan_mode and wireguard_mode pointing at their rows, and the table must stay
// within 128 rows.
static constexpr tunnel_mode tunnel_modes[] = {
	{"ipip", 4, "ipip", true, true}, {"sit", 4, "sit", true, true}, {"gre", 4, "gre", true, true},
	{"gretap", 4, "gretap", true, false}, {"vti", 4, "vti", true, true}, {"isatap", 4, "sit", false, true},
	{"ip6gre", 6, "ip6gre", true, true}, {"ip6gretap", 6, "ip6gretap", true, false},
	{"ip6ip6", 6, "ip6tnl", true, true}, {"ipip6", 6, "ip6tnl", true, true}, {"vti6", 6, "vti6", true, true},
	{"vxlan", 0, "vxlan", true, true}, {"wireguard", 0, "wireguard", true, true},
};
// Positions in tunnel_modes counted from 0: ipip is 0, vti6 is 10, and so vxlan is 11 and
// wireguard 12.
static constexpr int vxlan_mode = 11;
static constexpr int wireguard_mode = 12;

// The list must end in a null pointer, which is the loop's only bound when the word is not found.
// The comparison minds case.
static bool
in_list(const char *const *list, const char *word)
{
	for (; *list != nullptr; list++) {
		if (strcmp(*list, word) == 0)
			return true;
	}
	return false;
}

static bool
is_physical(netplan_type type)
{
	return type == netplan_type::ethernet || type == netplan_type::wifi || type == netplan_type::modem ||
	    type == netplan_type::nm_device;
}

/* Whether netplan takes key in a definition of this type. */
static bool
takes_key(const type_entry *entry, const char *key)
{
	if (entry->type == netplan_type::vrf)
		return in_list(vrf_keys, key);
	return in_list(common_keys, key) || in_list(entry->keys, key) ||
	    (is_physical(entry->type) && in_list(physical_keys, key));
}

// Several modes share one kind: isatap gives "sit", and ip6ip6 and ipip6 both give "ip6tnl". A
// definition that is no tunnel, or whose mode is still -1, gives a null pointer.
const char *
netplan_netdev_kind(const netplan_device *device)
{
	return device->type == netplan_type::tunnel && device->mode >= 0 ? tunnel_modes[device->mode].netdev_kind :
	    nullptr;
}

bool
netplan_makes(netplan_type type)
{
	return type == netplan_type::bridge || type == netplan_type::bond || type == netplan_type::tunnel ||
	    type == netplan_type::vlan || type == netplan_type::vrf;
}

// The definition's own renderer wins, then the one given directly below network:, then networkd.
// The type block's renderer needs no step here, because define_device() has already stored it as
// the definition's own.
netplan_renderer
netplan_renderer_of(const netplan_reading *reading, const netplan_device *device)
{
	if (device->renderer != netplan_renderer::unset)
		return device->renderer;
	return reading->renderer != netplan_renderer::unset ? reading->renderer : netplan_renderer::networkd;
}

static void stop(netplan_reading *r, netplan_status status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The first refusal or undecided line ends the reading. */
static void
stop(netplan_reading *r, netplan_status status, const char *format, ...)
{
	auto p = static_cast<parser_state *>(r->parser);
	va_list ap;

	// Callers may go on for a few steps after a stop and call this again. Keeping the first
	// status, place and reason lets them do so without hiding the real cause.
	if (r->status != netplan_status::read)
		return;
	r->status = status;
	r->stop_file = p != nullptr ? p->file : -1;
	r->stop_line = p != nullptr ? p->line : 0;
	va_start(ap, format);
	vsnprintf(r->stop_reason, sizeof(r->stop_reason), format, ap);
	va_end(ap);
}

static bool
stopped(const netplan_reading *r)
{
	return r->status != netplan_status::read;
}

/*
 * A MAC address as netplan takes one: six pairs of hex digits between
 * colons, or twenty for InfiniBand.
 */
static bool
is_netplan_mac(const char *value)
{
	// Six pairs with five colons make 6 * 3 - 1 = 17 characters, twenty pairs with nineteen colons
	// 20 * 3 - 1 = 59.
	size_t length = strlen(value);
	auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };

	if (length != 17 && length != 59)
		return false;
	/*
	 * Counted by place, not by %: on ARMv7 that divides through libgcc_s,
	 * and the generator links against the C library alone.
	 */
	for (size_t i = 0, place = 0; i < length; i++, place = place == 2 ? 0 : place + 1) {
		// The place runs 0, 1, 2 and starts again, so in "aa:bb" the digits stand at places 0 and
		// 1 and the colon at place 2.
		if (place == 2 ? value[i] != ':' : !hex(value[i]))
			return false;
	}
	return true;
}

// Folds ASCII letters alone, whatever the locale. The loop ends at the end of a or at the first
// difference; a shorter b differs there by its NUL, so "yes" and "ye" compare unequal without a
// read past either end.
static bool
equal_ignoring_case(const char *a, const char *b)
{
	auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };

	for (; *a != '\0' && lower(*a) == lower(*b); a++, b++)
		;
	return *a == '\0' && *b == '\0';
}

/* A boolean as netplan reads one: its words in any case, quoted or not. */
static void
check_boolean(netplan_reading *r, node_kind kind, const char *value)
{
	// A null value gets past this test but matches no word below, so an empty "dhcp4:" is refused
	// as an invalid boolean and not as a wrong kind of node.
	if (kind != node_kind::scalar && kind != node_kind::null) {
		stop(r, netplan_status::refused, "expected scalar");
		return;
	}
	for (size_t i = 0; true_words[i] != nullptr; i++) {
		if (equal_ignoring_case(true_words[i], value) || equal_ignoring_case(false_words[i], value))
			return;
	}
	stop(r, netplan_status::refused, "invalid boolean value '%s'", value);
}

/* The family of an address without a prefix, 4 or 6; the reading refused where it is none. */
static unsigned char
address_family(netplan_reading *r, const char *value)
{
	unsigned char scratch[16];

	if (strchr(value, '/') != nullptr) {
		stop(r, netplan_status::refused, "address '%s' should not include /prefixlength", value);
		return 0;
	}
	if (inet_pton(AF_INET, value, scratch) == 1)
		return 4;
	if (inet_pton(AF_INET6, value, scratch) == 1)
		return 6;
	stop(r, netplan_status::refused, "malformed address '%s', must be X.X.X.X or X:X:X:X:X:X:X:X", value);
	return 0;
}

/* An address of addresses:, with its prefix length. */
static void
check_prefixed_address(netplan_reading *r, const char *value)
{
	// Sixteen bytes hold the longer of the two binary forms, IPv6's. Only inet_pton()'s verdict is
	// used, not the bytes.
	unsigned char scratch[16];
	char address[64];
	const char *slash = strchr(value, '/');
	size_t length = slash != nullptr ? static_cast<size_t>(slash - value) : strlen(value);
	unsigned long prefix;
	char *end;
	int family;

	// The address part is copied with a NUL into 64 bytes, so 63 characters is the longest that is
	// checked; anything longer, or without a slash, is left undecided.
	if (slash == nullptr || length >= sizeof(address)) {
		stop(r, netplan_status::undecided, "an address '%s' that this reading does not check", value);
		return;
	}
	memcpy(address, value, length);
	address[length] = '\0';
	family = inet_pton(AF_INET, address, scratch) == 1 ? AF_INET : inet_pton(AF_INET6, address, scratch) == 1 ?
	    AF_INET6 : 0;
	if (family == 0) {
		stop(r, netplan_status::refused, "malformed address '%s', must be X.X.X.X/NN or X:X:X:X:X:X:X:X/NN", value);
		return;
	}
	prefix = strtoul(slash + 1, &end, 10);
	if (slash[1] < '0' || slash[1] > '9' || *end != '\0' || prefix > (family == AF_INET ? 32u : 128u))
		stop(r, netplan_status::refused, "invalid prefix length in address '%s'", value);
}

// Writes *out only for the two known names; on a refusal the former renderer stays. An empty value
// is refused just as an unknown name is.
static bool
parse_renderer(netplan_reading *r, node_kind kind, const char *value, netplan_renderer *out)
{
	if (kind == node_kind::scalar && strcmp(value, "networkd") == 0)
		*out = netplan_renderer::networkd;
	else if (kind == node_kind::scalar && strcmp(value, "NetworkManager") == 0)
		*out = netplan_renderer::network_manager;
	else if (kind == node_kind::scalar || kind == node_kind::null)
		stop(r, netplan_status::refused, "unknown renderer '%s'", value);
	else
		stop(r, netplan_status::undecided, "a renderer that is no scalar");
	return !stopped(r);
}

// The pointer leads into an array that define_device() may move with realloc(), so it must not be
// kept across the start of another definition.
static netplan_device *
current_device(netplan_reading *r)
{
	auto p = static_cast<parser_state *>(r->parser);

	return p->device > 0 ? &r->devices[p->device - 1] : nullptr;
}

// Notes a name that a definition refers to, without looking it up: the interface may be defined
// further down in the same file. end_file() resolves the list once the whole file has been read.
static void
add_reference(netplan_reading *r, const char *name, bool member)
{
	auto p = static_cast<parser_state *>(r->parser);

	if (r->reference_count == r->reference_capacity) {
		size_t capacity = r->reference_capacity ? r->reference_capacity * 2 : 16;
		auto grown = static_cast<netplan_reference *>(realloc(r->references, capacity * sizeof(netplan_reference)));

		if (grown == nullptr) {
			stop(r, netplan_status::undecided, "out of memory");
			return;
		}
		// Stored at once, since realloc() may have freed the old block. The capacity goes 16, 32,
		// 64 and so on, which keeps the cost of many references linear.
		r->references = grown;
		r->reference_capacity = capacity;
	}
	// The device is kept here counted from 0, unlike p->device. The name is a copy because the
	// value's buffer is reused by the next scalar; end_file() frees it, or read_netplan_lines()
	// when the reading stopped earlier.
	r->references[r->reference_count++] = {p->device - 1, p->line, strdup(name), member};
}

/* A definition met below its type: new, or updated, of the same type. */
static void
define_device(netplan_reading *r, const char *id, node_kind kind)
{
	auto p = static_cast<parser_state *>(r->parser);
	netplan_type type = types[p->type].type;
	bool added;
	size_t number;

	if (kind != node_kind::mapping) {
		stop(r, netplan_status::refused, "expected mapping (check indentation)");
		return;
	}
	// The number is the position plus one, with 0 for a failure, so the definition's slot is
	// number - 1. A name met before, in this file or an earlier one, gives its old number back.
	if ((number = add_name(&r->ids, id, &added)) == 0) {
		stop(r, netplan_status::undecided, "out of memory");
		return;
	}
	// The devices array follows the name map's capacity and not its count. It is thus moved only
	// when the map itself has grown, and each name's number has a slot of the same position.
	if (added && r->ids.capacity > r->capacity) {
		auto grown = static_cast<netplan_device *>(realloc(r->devices, r->ids.capacity * sizeof(netplan_device)));

		if (grown == nullptr) {
			stop(r, netplan_status::undecided, "out of memory");
			return;
		}
		r->devices = grown;
		r->capacity = r->ids.capacity;
	}
	if (added) {
		// realloc() leaves the new slots with arbitrary bytes, so a slot is cleared when it is
		// first used. The mode is then set apart, because 0 would mean ipip.
		r->devices[number - 1] = {};
		r->devices[number - 1].type = type;
		r->devices[number - 1].renderer = p->type_renderer;
		r->devices[number - 1].file = p->file;
		r->devices[number - 1].mode = -1;
	} else if (r->devices[number - 1].type != type) {
		// An id belongs to one type across all files: a br0 first met below bridges and later
		// below bonds ends the reading here.
		stop(r, netplan_status::refused, "Updated definition '%s' changes device type", id);
		return;
	}
	// Marks the definition for end_file(), which checks only those that the file just read has
	// named.
	r->devices[number - 1].touched = true;
	p->device = number;
}

/* A key of a definition: what the model keeps of it. */
static void
device_key(netplan_reading *r, const char *key, node_kind kind, const char *value)
{
	auto p = static_cast<parser_state *>(r->parser);
	netplan_device *d = current_device(r);
	bool scalar = kind == node_kind::scalar;

	// Comes before all else, so the branches below can compare key names without asking again
	// whether the type has such a key.
	if (!takes_key(&types[p->type], key)) {
		stop(r, netplan_status::undecided, "a key '%s' that this reading does not know (netplan refuses the keys "
		    "that it does not know)", key);
		return;
	}
	// Booleans are only checked, not kept: none of them changes which interfaces exist in this
	// model.
	if (in_list(boolean_keys, key)) {
		check_boolean(r, kind, value);
	} else if (strcmp(key, "addresses") == 0) {
		if (kind != node_kind::sequence)
			stop(r, netplan_status::refused, "expected sequence");
	} else if (strcmp(key, "renderer") == 0) {
		(void)parse_renderer(r, kind, value, &d->renderer);
	} else if (strcmp(key, "macaddress") == 0) {
		/* Twenty bytes, InfiniBand's, netplan takes but neither renderer sets on these links. */
		if (scalar && is_netplan_mac(value))
			d->address = strlen(value) == 17;
		else if (scalar || kind == node_kind::null)
			stop(r, netplan_status::refused, "Invalid MAC address '%s'", value);
		else
			stop(r, netplan_status::undecided, "a macaddress that is no scalar");
	} else if (strcmp(key, "set-name") == 0) {
		// A definition may be updated, and then carries the text of an earlier set-name, which
		// must be freed before it is replaced.
		free(d->set_name);
		d->set_name = scalar ? strdup(value) : nullptr;
		if (!scalar)
			stop(r, netplan_status::undecided, "a set-name that is no scalar");
	} else if (strcmp(key, "match") == 0) {
		d->match = kind == node_kind::mapping;
		if (kind != node_kind::mapping)
			stop(r, netplan_status::undecided, "a match that is no mapping");
	} else if (strcmp(key, "interfaces") == 0) {
		if (kind != node_kind::sequence)
			stop(r, netplan_status::undecided, "interfaces that are no sequence");
	} else if (d->type == netplan_type::wifi && strcmp(key, "access-points") == 0) {
		d->access_points = kind == node_kind::mapping;
		if (kind != node_kind::mapping)
			stop(r, netplan_status::undecided, "access-points that are no mapping");
	} else if (d->type == netplan_type::tunnel && strcmp(key, "link") == 0) {
		if (scalar)
			add_reference(r, value, false);
		else
			stop(r, netplan_status::undecided, "a link that is no scalar");
	} else if (d->type == netplan_type::tunnel && (strcmp(key, "local") == 0 || strcmp(key, "remote") == 0)) {
		bool local = key[0] == 'l';
		// The family is 0 when the value is no scalar or no address, but the reading has then
		// stopped, so end_file() never compares that 0.
		unsigned char family = scalar ? address_family(r, value) : 0;

		if (!scalar)
			stop(r, netplan_status::undecided, "a tunnel's %s that is no scalar", key);
		(local ? d->has_local : d->has_remote) = true;
		(local ? d->local_family : d->remote_family) = family;
	} else if (d->type == netplan_type::tunnel && strcmp(key, "id") == 0) {
		char *end;
		unsigned long id = strtoul(value, &end, 10);

		// At most nine digits, so that the number fits a 32-bit unsigned long, 999999999 being
		// below 2^32, and the range test that follows sees its true value. An id of 0 counts as
		// none, and a VXLAN tunnel with it is refused by end_file().
		if (!scalar || value[0] < '0' || value[0] > '9' || *end != '\0' || strlen(value) > 9)
			stop(r, netplan_status::undecided, "a tunnel id '%s' that this reading does not check", value);
		else if (id == 0)
			d->has_id = false;
		else if (id > 16777215)
			stop(r, netplan_status::refused, "%s: VXLAN 'id' (VNI) must be in range [1..16777215]",
			    r->ids.names[p->device - 1]);
		else
			d->has_id = true;
	} else if (d->type == netplan_type::vlan && strcmp(key, "link") == 0) {
		d->has_link = true;
		if (scalar)
			add_reference(r, value, false);
		else
			stop(r, netplan_status::undecided, "a link that is no scalar");
	} else if (d->type == netplan_type::vlan && strcmp(key, "id") == 0) {
		char *end;
		unsigned long id = strtoul(value, &end, 10);

		d->has_id = true;
		// An overflow needs no test of its own: strtoul() then gives ULONG_MAX, which is above
		// 4094. Unlike the tunnel's id, 0 is accepted here.
		if (!scalar || value[0] < '0' || value[0] > '9' || *end != '\0' || id > 4094)
			stop(r, netplan_status::undecided, "a VLAN id '%s' that this reading does not check", value);
	} else if (d->type == netplan_type::tunnel && strcmp(key, "mode") == 0) {
		d->has_mode = true;
		// Put back to -1 before the search, so that an update with an unknown name does not leave
		// the earlier mode in place.
		d->mode = -1;
		for (size_t m = 0; scalar && m < sizeof(tunnel_modes) / sizeof(tunnel_modes[0]); m++) {
			if (strcmp(value, tunnel_modes[m].name) == 0)
				d->mode = static_cast<signed char>(m);
		}
		if (!scalar)
			stop(r, netplan_status::undecided, "a tunnel mode that is no scalar");
		else if (d->mode < 0)
			stop(r, netplan_status::refused, "%s: tunnel mode '%s' is not supported", r->ids.names[p->device - 1],
			    value);
		/* A WireGuard tunnel's keys and peers are not read here. */
		d->undecided_mode = d->mode == wireguard_mode;
	} else if (d->type == netplan_type::vrf && strcmp(key, "table") == 0) {
		d->has_table = true;
	}
}

/*
 * A node of the document: its depth (0, the document's root), the keys on
 * its way (path[i], "-" for a sequence's item), its kind and, for a scalar,
 * its value.
 */
static void
model_node(netplan_reading *r, int depth, node_kind kind, const char *value)
{
	// A worked path: for "dhcp4: true" of eth0, path holds "network", "ethernets", "eth0" and
	// "dhcp4", and the node true has depth 4. A node of depth d is named by path[0] to path[d -
	// 1]. A collection is reported before its entries, which is how type and device are set by the
	// time that deeper nodes arrive.
	auto p = static_cast<parser_state *>(r->parser);
	char (*path)[key_max] = p->path;

	if (stopped(r) || depth > kept_depth)
		return;
	// A cut key must not be compared, since it could equal a shorter one that netplan would tell
	// apart. The flags of the whole way down are checked, because a long key spoils each node
	// below it.
	for (int i = 0; i < depth && i < kept_depth; i++) {
		if (p->long_key[i]) {
			stop(r, netplan_status::undecided, "a key longer than %zu bytes", key_max - 1);
			return;
		}
	}
	if (depth == 0) {
		if (kind != node_kind::mapping && kind != node_kind::null)
			stop(r, netplan_status::undecided, "a document that is no mapping");
	} else if (depth == 1) {
		if (strcmp(path[0], "network") != 0)
			stop(r, netplan_status::refused, "unknown key '%s'", path[0]);
		else if (kind != node_kind::mapping)
			stop(r, netplan_status::refused, "expected mapping (check indentation)");
	} else if (depth == 2) {
		// A new key at this level ends the block before it. Without this, nodes below version: or
		// openvswitch: would be taken as part of the last type block.
		p->type = -1;
		p->device = 0;
		if (strcmp(path[1], "version") == 0) {
			if (kind != node_kind::scalar || strcmp(value, "2") != 0)
				stop(r, netplan_status::refused, "Only version 2 is supported");
		} else if (strcmp(path[1], "renderer") == 0) {
			(void)parse_renderer(r, kind, value, &r->renderer);
		} else if (strcmp(path[1], "openvswitch") == 0) {
			/* Open vSwitch's own settings: nothing that makes an interface here. */
		} else {
			for (size_t t = 0; t < sizeof(types) / sizeof(types[0]); t++) {
				if (strcmp(path[1], types[t].name) == 0)
					p->type = static_cast<int>(t);
			}
			p->type_renderer = netplan_renderer::unset;
			if (p->type < 0)
				stop(r, netplan_status::refused, "unknown key '%s'", path[1]);
			else if (kind != node_kind::mapping)
				stop(r, netplan_status::refused, "expected mapping (check indentation)");
		}
	} else if (p->type < 0) {
		/* Below version, renderer, openvswitch: nothing that the model keeps. */
	} else if (depth == 3) {
		// Ends the definition before it, so that whatever stands below a block's renderer key is
		// not credited to that definition.
		p->device = 0;
		if (strcmp(path[2], "renderer") == 0)
			(void)parse_renderer(r, kind, value, &p->type_renderer);
		else
			define_device(r, path[2], kind);
	} else if (p->device == 0) {
	} else if (depth == 4) {
		device_key(r, path[3], kind, value);
	} else if (depth == 5 && strcmp(path[3], "match") == 0) {
		netplan_device *d = current_device(r);

		if (strcmp(path[4], "name") == 0 && kind == node_kind::scalar) {
			// Frees the name from an earlier file or an earlier match before the new copy takes
			// its place.
			free(d->match_name);
			d->match_name = strdup(value);
		} else if (strcmp(path[4], "name") != 0) {
			// Records that something besides the name restricts the match, for the known keys
			// macaddress and driver as well; an unknown key goes on to stop the reading below.
			d->match_other = true;
		}
		if (strcmp(path[4], "name") != 0 && strcmp(path[4], "macaddress") != 0 && strcmp(path[4], "driver") != 0) {
			stop(r, netplan_status::undecided, "a match key '%s' that this reading does not know", path[4]);
		} else if (kind != node_kind::scalar) {
			stop(r, netplan_status::undecided, "a match value that is no scalar");
		}
	} else if (depth == 5 && strcmp(path[3], "addresses") == 0) {
		if (kind == node_kind::scalar)
			check_prefixed_address(r, value);
		else if (kind != node_kind::mapping)
			stop(r, netplan_status::undecided, "an address that is no scalar");
	} else if (depth == 5 && strcmp(path[3], "parameters") == 0 && strcmp(path[4], "stp") == 0) {
		check_boolean(r, kind, value);
	} else if (depth == 5 && strcmp(path[3], "interfaces") == 0) {
		if (kind == node_kind::scalar)
			add_reference(r, value, true);
		else
			stop(r, netplan_status::undecided, "an interface of a list that is no scalar");
	}
}

// Records the key under which the next node of depth + 1 will be reported. Depths past kept_depth
// are dropped, as model_node() does not look at them, while an overlong key is cut and flagged.
// The flag is written each time, so a short key clears that of its predecessor.
static void
set_path(parser_state *p, int depth, const char *key, size_t length)
{
	if (depth < 0 || depth >= kept_depth)
		return;
	p->long_key[depth] = length >= key_max;
	if (length >= key_max)
		length = key_max - 1;
	memcpy(p->path[depth], key, length);
	p->path[depth][length] = '\0';
}

static bool
is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static size_t
skip_blanks(const char *s, size_t at, size_t end)
{
	while (at < end && is_blank(s[at]))
		at++;
	return at;
}

/* A code point as UTF-8 into out; false when it is none. */
static bool
put_utf8(char *out, size_t size, size_t *at, unsigned long code)
{
	unsigned char bytes[4];
	size_t count;

	if (code < 0x80) {
		bytes[0] = static_cast<unsigned char>(code);
		count = 1;
	} else if (code < 0x800) {
		// U+00E9 shows the split: 0xe9 >> 6 is 3, giving 0xc3, and its low six bits are 0x29,
		// giving 0xa9.
		bytes[0] = static_cast<unsigned char>(0xc0 | (code >> 6));
		bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3f));
		count = 2;
	} else if (code < 0x10000) {
		// For U+20AC the top four bits give 0xe2, the next six 0x82 and the last six 0xac.
		bytes[0] = static_cast<unsigned char>(0xe0 | (code >> 12));
		bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3f));
		bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3f));
		count = 3;
	} else if (code < 0x110000) {
		bytes[0] = static_cast<unsigned char>(0xf0 | (code >> 18));
		bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3f));
		bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3f));
		bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3f));
		count = 4;
	} else {
		return false;
	}
	// Room for the terminating NUL is kept: a byte that would take the last place is dropped and
	// *at stays, so the caller can write out[*at] without a test.
	for (size_t i = 0; i < count; i++) {
		if (*at + 1 < size)
			out[(*at)++] = static_cast<char>(bytes[i]);
	}
	return true;
}

/*
 * A quoted scalar that starts at s[*at], its quote, decoded into out
 * (cut to fit); *at moves past its closing quote.  False, with the reading
 * stopped, where it does not end on its line or holds an escape that
 * libyaml refuses.
 */
static bool
quoted_scalar(netplan_reading *r, const char *s, size_t *at, size_t end, char *out, size_t size)
{
	char quote = s[*at];
	size_t i = *at + 1;
	size_t o = 0;

	while (i < end) {
		char c = s[i];

		// Within single quotes a doubled quote stands for one and does not close the scalar:
		// 'it''s' gives it's. This must be asked before the test for the closing quote.
		if (quote == '\'' && c == '\'' && i + 1 < end && s[i + 1] == '\'') {
			c = '\'';
			i += 2;
		} else if (c == quote) {
			// o stays below size throughout, as characters are stored only while o + 1 is, so the
			// NUL fits even when the text was cut.
			out[o] = '\0';
			*at = i + 1;
			return true;
		} else if (quote == '"' && c == '\\') {
			// The two strings go together by position: the letter found at simple[k] is replaced
			// by meaning[k]. The letter n, for example, stands at 13 and so does the newline. An
			// addition to one needs its counterpart at the same place in the other.
			static constexpr char simple[] = "0a b\te\"/\\N_LPnrtvf";
			static constexpr char meaning[] = "\0\a \b\t\x1b\"/\\\0\0\0\0\n\r\t\v\f";
			// strchr() also finds the string's own terminator, so a NUL is kept from it and counts
			// as an unknown escape.
			const char *found = i + 1 < end && s[i + 1] != '\0' ? strchr(simple, s[i + 1]) : nullptr;
			int digits = i + 1 < end ? (s[i + 1] == 'x' ? 2 : s[i + 1] == 'u' ? 4 : s[i + 1] == 'U' ? 8 : 0) : 0;

			if (i + 1 >= end) {
				stop(r, netplan_status::undecided, "a double-quoted scalar continued on the next line");
				return false;
			}
			if (digits > 0) {
				// Eight hex digits, the most there can be, just fill 32 bits, so the sum cannot
				// overflow. For \x41 it runs 4, then 4 * 16 + 1 = 65, the letter A.
				unsigned long code = 0;

				for (size_t k = 0; k < static_cast<size_t>(digits); k++) {
					if (i + 2 + k >= end || hex_value(s[i + 2 + k]) < 0) {
						stop(r, netplan_status::refused, "did not find expected hexdecimal number");
						return false;
					}
					code = code * 16 + static_cast<unsigned long>(hex_value(s[i + 2 + k]));
				}
				if (!put_utf8(out, size, &o, code)) {
					stop(r, netplan_status::refused, "found invalid Unicode character escape code");
					return false;
				}
				// Steps over the backslash, the letter and the digits. put_utf8() has already
				// stored the character, so the loop goes on without the store at its end.
				i += 2 + static_cast<size_t>(digits);
				continue;
			}
			if (found == nullptr) {
				stop(r, netplan_status::refused, "found unknown escape character");
				return false;
			}
			c = meaning[found - simple];
			if (s[i + 1] == 'N' || s[i + 1] == '_' || s[i + 1] == 'L' || s[i + 1] == 'P') {
				/* Unicode's line and paragraph separators and spaces: kept as the bytes that the model never matches. */
				c = '?';
			}
			i += 2;
		} else {
			i++;
		}
		if (o + 1 < size)
			out[o++] = c;
	}
	stop(r, netplan_status::undecided, "a quoted scalar continued on the next line");
	return false;
}

/*
 * A plain scalar from s[at]: up to ": ", " #" or the end, in a flow
 * collection also up to a flow indicator; trailing blanks dropped.
 */
static size_t
plain_end(const char *s, size_t at, size_t end, bool flow)
{
	size_t i = at;

	while (i < end) {
		// A colon ends the scalar only before a blank or the end, which leaves a MAC address such
		// as aa:bb:cc:dd:ee:ff whole. In a flow collection an indicator after the colon will do as
		// well. strchr() would also match a NUL here, but read_netplan_lines() lets no line with
		// one through.
		if (s[i] == ':' && (i + 1 >= end || is_blank(s[i + 1]) || (flow && strchr(",[]{}", s[i + 1]))))
			break;
		// A # within a word, as in "a#b", belongs to the scalar; it takes a blank before it to
		// begin a comment.
		if (s[i] == '#' && i > at && is_blank(s[i - 1]))
			break;
		if (flow && strchr(",[]{}", s[i]))
			break;
		i++;
	}
	// Gives up the blanks before the terminator, so the result may lie short of the colon or comma
	// that ended the scan. Callers that want that character must skip blanks first.
	while (i > at && is_blank(s[i - 1]))
		i--;
	return i;
}

/* A plain scalar's kind: the words that YAML 1.1 reads as null. */
static node_kind
plain_kind(const char *value)
{
	// Only these spellings count; "nULL" stays a scalar. Callers use this for plain text alone,
	// since quotes make any of these words a string.
	if (value[0] == '\0' || strcmp(value, "~") == 0 || strcmp(value, "null") == 0 || strcmp(value, "Null") == 0 ||
	    strcmp(value, "NULL") == 0)
		return node_kind::null;
	return node_kind::scalar;
}

/* Stops the reading at what this reading does not take: true when the node starts with it. */
static bool
unread_indicator(netplan_reading *r, char c)
{
	// Only a node's first character is asked about. The same characters further inside a plain
	// scalar, as in "a&b", have no special meaning.
	if (c == '&' || c == '*')
		stop(r, netplan_status::undecided, "an anchor or an alias");
	else if (c == '!')
		stop(r, netplan_status::undecided, "a tag");
	else if (c == '|' || c == '>')
		stop(r, netplan_status::undecided, "a block scalar");
	else if (c == '?')
		stop(r, netplan_status::undecided, "a complex key");
	else if (c == '%')
		stop(r, netplan_status::undecided, "a directive");
	else if (c == '@' || c == '`')
		stop(r, netplan_status::refused, "found character that cannot start any token");
	else
		return false;
	return true;
}

// Declared ahead because flow_collection() and flow_node() call each other for nested brackets.
static void flow_node(netplan_reading *r, const char *s, size_t *at, size_t end, int depth);

/* A scalar of a flow collection, or its key, into p->value; false when the reading stopped. */
static bool
flow_scalar(netplan_reading *r, const char *s, size_t *at, size_t end, node_kind *kind)
{
	auto p = static_cast<parser_state *>(r->parser);

	if (s[*at] == '\'' || s[*at] == '"') {
		if (!quoted_scalar(r, s, at, end, p->value, sizeof(p->value)))
			return false;
		*kind = node_kind::scalar;
		return true;
	}
	// May end where it starts, as when a colon comes first; the empty text is then of kind null.
	size_t stop_at = plain_end(s, *at, end, true);
	size_t length = stop_at - *at;

	if (length >= sizeof(p->value))
		length = sizeof(p->value) - 1;
	memcpy(p->value, s + *at, length);
	p->value[length] = '\0';
	*at = stop_at;
	*kind = plain_kind(p->value);
	return true;
}

/* A flow sequence or mapping from s[*at], its opening bracket; within the line. */
static void
flow_collection(netplan_reading *r, const char *s, size_t *at, size_t end, int depth)
{
	auto p = static_cast<parser_state *>(r->parser);
	bool mapping = s[*at] == '{';
	char closing = mapping ? '}' : ']';

	// The collection comes before its items, so that for "eth0: {dhcp4: true}" the definition
	// exists when its key dhcp4 is reported.
	model_node(r, depth, mapping ? node_kind::mapping : node_kind::sequence, "");
	(*at)++;
	for (;;) {
		*at = skip_blanks(s, *at, end);
		if (stopped(r))
			return;
		if (*at >= end) {
			stop(r, netplan_status::undecided, "a flow collection continued on the next line");
			return;
		}
		// Tested at the head of each round, which covers the empty collection and a comma right
		// before the closing bracket alike.
		if (s[*at] == closing) {
			(*at)++;
			return;
		}
		if (!mapping) {
			set_path(p, depth, "-", 1);
			flow_node(r, s, at, end, depth + 1);
			*at = skip_blanks(s, *at, end);
			// "[a: b]" would be a sequence holding a mapping of one pair. Its a has already been
			// reported as a plain item, so the reading must stop here.
			if (*at < end && s[*at] == ':') {
				stop(r, netplan_status::undecided, "a mapping of one pair in a flow sequence");
				return;
			}
		} else {
			node_kind kind;

			if (unread_indicator(r, s[*at]) || !flow_scalar(r, s, at, end, &kind))
				return;
			// The key has to be copied to the path now: reading the value will overwrite p->value.
			set_path(p, depth, p->value, strlen(p->value));
			*at = skip_blanks(s, *at, end);
			if (*at < end && s[*at] == ':') {
				(*at)++;
				flow_node(r, s, at, end, depth + 1);
			} else {
				// A key without a colon, like a in "{a, b: 1}", has a null value.
				model_node(r, depth + 1, node_kind::null, "");
			}
		}
		*at = skip_blanks(s, *at, end);
		if (stopped(r))
			return;
		if (*at < end && s[*at] == ',')
			(*at)++;
		else if (*at < end && s[*at] != closing) {
			stop(r, netplan_status::refused, "did not find expected ',' or '%c'", closing);
			return;
		}
	}
}

/* A node inside a flow collection: a collection, or a scalar up to its end. */
static void
flow_node(netplan_reading *r, const char *s, size_t *at, size_t end, int depth)
{
	auto p = static_cast<parser_state *>(r->parser);
	node_kind kind;

	*at = skip_blanks(s, *at, end);
	if (*at >= end) {
		stop(r, netplan_status::undecided, "a flow collection continued on the next line");
		return;
	}
	if (s[*at] == '[' || s[*at] == '{') {
		flow_collection(r, s, at, end, depth);
		return;
	}
	// Nothing stands before the indicator, as after the colon in "{a: , b: 1}". The node is null,
	// and the indicator is left in place for flow_collection() to consume.
	if (s[*at] == ',' || s[*at] == ']' || s[*at] == '}') {
		model_node(r, depth, node_kind::null, "");
		return;
	}
	if (unread_indicator(r, s[*at]) || !flow_scalar(r, s, at, end, &kind))
		return;
	model_node(r, depth, kind, p->value);
}

/*
 * A node that stands on its line from s[at] to end, a key's value or a
 * sequence's item: a flow collection or a scalar, and nothing after it.
 */
static void
inline_node(netplan_reading *r, const char *s, size_t at, size_t end, int depth)
{
	auto p = static_cast<parser_state *>(r->parser);

	if (unread_indicator(r, s[at]))
		return;
	if (s[at] == '[' || s[at] == '{') {
		flow_collection(r, s, &at, end, depth);
	} else if (s[at] == '\'' || s[at] == '"') {
		if (quoted_scalar(r, s, &at, end, p->value, sizeof(p->value)))
			model_node(r, depth, node_kind::scalar, p->value);
	} else {
		size_t stop_at = plain_end(s, at, end, false);
		size_t length = stop_at - at;

		// In "a: b: c" the value starts at b and its scan halts at the second colon; a mapping
		// cannot open on the line of its key.
		if (stop_at < end && s[stop_at] == ':') {
			stop(r, netplan_status::refused, "mapping values are not allowed in this context");
			return;
		}
		if (length >= sizeof(p->value))
			length = sizeof(p->value) - 1;
		memcpy(p->value, s + at, length);
		p->value[length] = '\0';
		model_node(r, depth, plain_kind(p->value), p->value);
		at = stop_at;
		// Set for plain scalars alone: a quoted one is closed by its quote, but a plain one would
		// go on in a deeper next line, which read_line() looks for.
		p->scalar_done = true;
	}
	// The caller's end already leaves out comments and trailing blanks, so whatever remains after
	// the node is content that does not belong there.
	at = skip_blanks(s, at, end);
	if (!stopped(r) && at < end)
		stop(r, netplan_status::refused, "did not find expected key");
}

/*
 * Where the key of a block mapping's entry at s[at] ends (its colon), or
 * end when the line holds no key.
 */
static size_t
key_colon(netplan_reading *r, const char *s, size_t at, size_t end)
{
	size_t i = at;

	// A line that opens with a bracket is treated as a flow collection, not searched for a key.
	if (s[at] == '[' || s[at] == '{')
		return end;
	if (s[at] == '\'' || s[at] == '"') {
		// Only the place where the quoted text ends matters here. The text may be cut to this
		// buffer, since block_entry() decodes the key again into the larger p->value.
		char scratch[key_max];
		// quoted_scalar() stops the reading on a failure, but this is only a question about the
		// line. The status is put back so that the later reading of the same text as a node can
		// give the verdict.
		netplan_status before = r->status;

		if (!quoted_scalar(r, s, &i, end, scratch, sizeof(scratch))) {
			/* Not a key, or a scalar over lines: its node says which. */
			r->status = before;
			return end;
		}
		i = skip_blanks(s, i, end);
		return i < end && s[i] == ':' && (i + 1 >= end || is_blank(s[i + 1])) ? i : end;
	}
	i = plain_end(s, at, end, false);
	while (i < end && is_blank(s[i]))
		i++;
	return i < end && s[i] == ':' ? i : end;
}

// Declared ahead because block_entry() and block_content() call each other, for a collection that
// begins on its parent's line.
static void block_content(netplan_reading *r, const char *s, size_t at, size_t end, int depth);

/* An entry of the block collection frames[depth] that starts at s[at], at its column. */
/*
 * A key or dash whose value starts on a later line, at column indent: the
 * next line that is deeper gives it, at depth.
 */
static void
await_value(parser_state *p, long indent, int depth, bool in_mapping)
{
	p->pending = true;
	// The root waits at column -1, so that a first line at column 0 already counts as deeper.
	p->pending_indent = indent;
	p->pending_depth = depth;
	p->pending_in_mapping = in_mapping;
}

static void
block_entry(netplan_reading *r, const char *s, size_t at, size_t end, int depth)
{
	auto p = static_cast<parser_state *>(r->parser);
	size_t value;

	if (p->frames[depth].sequence) {
		if (s[at] != '-' || (at + 1 < end && !is_blank(s[at + 1]))) {
			stop(r, netplan_status::refused, "did not find expected '-' indicator");
			return;
		}
		set_path(p, depth, "-", 1);
		value = skip_blanks(s, at + 1, end);
		if (value >= end) {
			// The column noted is the dash's own, so the item must start to the right of it. A
			// sequence at the dash's column is this list's next entry, not the item, hence the
			// false.
			await_value(p, static_cast<long>(at), depth + 1, false);
			return;
		}
		// The item is read as if it began a line at its own column. With "- a: 1" at column 4, the
		// sequence's frame has column 4 and the mapping inside it column 6, where a next line with
		// a second key must start.
		block_content(r, s, value, end, depth + 1);
		return;
	}
	size_t colon = key_colon(r, s, at, end);

	if (colon >= end) {
		if (s[at] == '-' && (at + 1 >= end || is_blank(s[at + 1])))
			stop(r, netplan_status::refused, "did not find expected key");
		else
			stop(r, netplan_status::undecided, "a line that is no key of its mapping (a plain scalar over lines?)");
		return;
	}
	if (unread_indicator(r, s[at]))
		return;
	if (s[at] == '\'' || s[at] == '"') {
		// key_colon() has only measured the key. Here it is decoded, so that "eth0" with quotes
		// and without them name the same definition.
		size_t i = at;

		if (!quoted_scalar(r, s, &i, end, p->value, sizeof(p->value)))
			return;
		set_path(p, depth, p->value, strlen(p->value));
	} else {
		size_t key_end = colon;

		// Blanks may stand between a key and its colon; "mtu : 1500" has the key mtu.
		while (key_end > at && is_blank(s[key_end - 1]))
			key_end--;
		set_path(p, depth, s + at, key_end - at);
	}
	value = skip_blanks(s, colon + 1, end);
	if (value >= end) {
		await_value(p, static_cast<long>(at), depth + 1, true);
		return;
	}
	// A list may not start on its key's line, as in "addresses: - x". The blank after the dash is
	// what tells it from a value such as -1.
	if (s[value] == '-' && (value + 1 >= end || is_blank(s[value + 1]))) {
		stop(r, netplan_status::refused, "block sequence entries are not allowed in this context");
		return;
	}
	inline_node(r, s, value, end, depth + 1);
}

/*
 * A node that starts at s[at], at its column: a block collection opened
 * there (a dash, or a key), else a node on its line.
 */
static void
block_content(netplan_reading *r, const char *s, size_t at, size_t end, int depth)
{
	auto p = static_cast<parser_state *>(r->parser);
	// A dash begins a sequence only before a blank or the line's end, so "-1" and "---x" do not.
	bool sequence = s[at] == '-' && (at + 1 >= end || is_blank(s[at + 1]));

	if (!sequence && key_colon(r, s, at, end) >= end) {
		inline_node(r, s, at, end, depth);
		return;
	}
	// Guards the write to frames[depth] below: depth 63 is the last that fits.
	if (depth >= max_frames) {
		stop(r, netplan_status::undecided, "collections nested more than %d deep", max_frames);
		return;
	}
	// Sets the count and not merely adds one, so that frames left from a deeper, finished
	// collection are dropped.
	p->frame_count = depth + 1;
	p->frames[depth] = {static_cast<long>(at), sequence};
	// The model must see the collection first: its first entry stands on this same line and relies
	// on the type or definition that this call sets up. If the model refuses the collection, the
	// entry is not read.
	model_node(r, depth, sequence ? node_kind::sequence : node_kind::mapping, "");
	if (!stopped(r))
		block_entry(r, s, at, end, depth);
}

/* The end of a line's content: before a comment, blanks dropped; quotes followed. */
static size_t
content_end(const char *s, size_t at, size_t end)
{
	char quote = '\0';
	size_t i = at;

	for (; i < end; i++) {
		char c = s[i];

		// Steps over the second of two quotes, which would otherwise be taken as the scalar's end
		// and let a later # cut the line.
		if (quote == '\'' && c == '\'' && i + 1 < end && s[i + 1] == '\'') {
			i++;
		} else if (quote == '"' && c == '\\') {
			/* An escape takes the next byte, where the line has one. */
			if (i + 1 < end)
				i++;
		} else if (quote != '\0') {
			if (c == quote)
				quote = '\0';
		} else if (c == '#' && (i == at || is_blank(s[i - 1]))) {
			// A # inside quotes never gets here, as the branches above take it.
			break;
		} else if ((c == '\'' || c == '"') && (i == at || strchr(" \t[{,:-", s[i - 1]))) {
			// A quote opens a scalar only where a scalar can start: first on the line, or after a
			// blank, a bracket, a comma, a colon or a dash. The apostrophe in "don't # note" thus
			// opens nothing, and the comment is still found.
			quote = c;
		}
	}
	while (i > at && is_blank(s[i - 1]))
		i--;
	return i;
}

/* Whether the line's bytes are UTF-8 without control characters, as libyaml takes its input. */
static bool
is_yaml_text(const unsigned char *s, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		unsigned char c = s[i];
		// The number of continuation bytes that the first byte announces: none for ASCII, 1 for
		// 0xc3, 2 for 0xe2, 3 for 0xf0. The value 9 marks a byte that cannot come first, such as
		// 0x80.
		size_t more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 9;

		// 0xc0 and 0xc1 would begin two-byte forms of characters that fit in one byte, which UTF-8
		// does not allow.
		if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f || more == 9 || (more == 1 && c < 0xc2))
			return false;
		for (size_t k = 1; k <= more; k++) {
			if (i + k >= length || (s[i + k] & 0xc0) != 0x80)
				return false;
		}
		// Passes over the continuation bytes; the loop's own step passes over the first byte.
		i += more;
	}
	return true;
}

static void
read_line(netplan_reading *r, const char *s, size_t length)
{
	auto p = static_cast<parser_state *>(r->parser);
	size_t at = 0;
	size_t end;

	/* The byte order mark is no column of the first line. */
	if (p->line == 1 && length >= 3 && memcmp(s, "\xef\xbb\xbf", 3) == 0) {
		s += 3;
		length -= 3;
	}
	if (!is_yaml_text(reinterpret_cast<const unsigned char *>(s), length)) {
		stop(r, netplan_status::refused, "control characters are not allowed, or bytes that are no UTF-8");
		return;
	}
	// Drops the carriage return of a line that ended in CR LF, so that it does not become part of
	// a value.
	if (length > at && s[length - 1] == '\r')
		length--;
	// Only spaces are counted, so at is the line's column, the number that is compared with the
	// frames' indents.
	while (at < length && s[at] == ' ')
		at++;
	end = content_end(s, at, length);
	// A blank line or a comment changes no state: a key that waits for its value goes on waiting,
	// whatever the comment's column.
	if (at >= end) {
		return;
	}
	if (s[at] == '\t') {
		stop(r, netplan_status::refused, "tabs are not allowed for indent");
		return;
	}
	/* A directive before the document: %YAML 1.1 or 1.2, once; a --- must follow. */
	if (at == 0 && s[0] == '%' && !p->document) {
		size_t word = 1;

		while (word < end && !is_blank(s[word]))
			word++;
		if (word != 5 || memcmp(s, "%YAML", 5) != 0) {
			stop(r, netplan_status::undecided, "a directive other than %%YAML");
		} else if (p->directive) {
			stop(r, netplan_status::refused, "found duplicate %%YAML directive");
		} else {
			size_t version = skip_blanks(s, word, end);

			p->directive = true;
			if (end - version == 3 && s[version] == '1' && s[version + 1] == '.' && (s[version + 2] == '1' ||
			    s[version + 2] == '2'))
				return;
			if (end - version == 3 && s[version] >= '0' && s[version] <= '9' && s[version + 1] == '.' &&
			    s[version + 2] >= '0' && s[version + 2] <= '9')
				stop(r, netplan_status::refused, "found incompatible YAML document");
			else
				stop(r, netplan_status::undecided, "a %%YAML directive of a version that this reading does not know");
		}
		return;
	}
	/* A document's start or end at the first column. */
	if (at == 0 && end >= 3 && (memcmp(s, "---", 3) == 0 || memcmp(s, "...", 3) == 0) &&
	    (end == 3 || is_blank(s[3]))) {
		// A second --- starts another document and ... ends this one; either way
		// read_netplan_lines() asks for no more lines.
		if (s[0] == '.' || p->document) {
			p->ended = true;
			return;
		}
		p->document = true;
		if (skip_blanks(s, 3, end) < end)
			stop(r, netplan_status::undecided, "content on the document's start line");
		return;
	}
	if (p->directive && !p->document) {
		stop(r, netplan_status::refused, "did not find expected <document start>");
		return;
	}
	p->document = true;
	if (p->pending) {
		bool deeper = static_cast<long>(at) > p->pending_indent;
		// YAML lets a key's list stand at the key's own column, so after "addresses:" at column 6
		// a "- " at column 6 is its value. The same line after a waiting dash is the next item of
		// that list instead.
		bool same_column_list = static_cast<long>(at) == p->pending_indent && p->pending_in_mapping &&
		    s[at] == '-' && (at + 1 >= end || is_blank(s[at + 1]));

		p->pending = false;
		if (deeper || same_column_list) {
			// Drops the frames below the waiting node's parent before its value opens a frame of
			// its own.
			p->frame_count = p->pending_depth;
			block_content(r, s, at, end, p->pending_depth);
			return;
		}
		// The line is not deeper, so the key before it had no value and is reported as null. The
		// line itself is still to be read, as an entry of a collection that is already open.
		model_node(r, p->pending_depth, node_kind::null, "");
	} else if (p->scalar_done && p->frame_count > 0 && static_cast<long>(at) > p->frames[p->frame_count - 1].indent) {
		stop(r, netplan_status::undecided, "a plain scalar continued on the next line");
		return;
	}
	p->scalar_done = false;
	// Closes the collections that the line has left. With frames at columns 0, 2, 4 and 6, a line
	// at column 2 leaves those at 0 and 2; one at column 3 leaves the same two, and the test below
	// refuses it for matching neither.
	while (p->frame_count > 0 && p->frames[p->frame_count - 1].indent > static_cast<long>(at))
		p->frame_count--;
	if (p->frame_count == 0 || p->frames[p->frame_count - 1].indent != static_cast<long>(at)) {
		stop(r, netplan_status::refused, p->frame_count == 0 ? "did not find expected <document start>"
								   : "did not find expected key (check indentation)");
		return;
	}
	/* A mapping's entry at the column of a list that is its value: the list has ended. */
	if (!p->frames[p->frame_count - 1].sequence || s[at] == '-' || p->frame_count < 2 ||
	    p->frames[p->frame_count - 2].indent != static_cast<long>(at)) {
		block_entry(r, s, at, end, p->frame_count - 1);
		return;
	}
	// Here a list and the mapping that holds it share a column, and the line does not start with a
	// dash. After "interfaces:" and "- eth0" at column 6, "mtu: 1500" at column 6 closes the list
	// and is read as the mapping's next key.
	p->frame_count--;
	block_entry(r, s, at, end, p->frame_count - 1);
}

/* At the end of a file: what netplan checks of its definitions and their references. */
static void
end_file(netplan_reading *r)
{
	auto p = static_cast<parser_state *>(r->parser);

	// The last key of the file may still wait for its value, and no further line will come to
	// settle that it is null.
	if (p->pending)
		model_node(r, p->pending_depth, node_kind::null, "");
	p->line = 0;
	// Goes through the whole list even after a stop, because each name has to be freed here.
	for (size_t i = 0; i < r->reference_count; i++) {
		const netplan_reference *ref = &r->references[i];
		// Looked up among the definitions of all files read so far, so an interface may be defined
		// in an earlier file than the one that refers to it.
		size_t member = stopped(r) ? 0 : find_name(&r->ids, ref->name);

		// Lets stop() report the line that holds the reference and not the end of the file.
		p->line = ref->line;
		if (!stopped(r) && member == 0) {
			stop(r, netplan_status::refused, "%s: interface '%s' is not defined", r->ids.names[ref->device],
			    ref->name);
		} else if (!stopped(r) && ref->member && r->devices[member - 1].master != 0 &&
		    r->devices[member - 1].master != ref->device + 1) {
			stop(r, netplan_status::refused, "%s: interface '%s' is already assigned to %s",
			    r->ids.names[ref->device], ref->name, r->ids.names[r->devices[member - 1].master - 1]);
		} else if (!stopped(r) && ref->member) {
			// The master is kept as its position plus one, with 0 for none. Naming the same member
			// twice under one master passes; a second master is refused above.
			r->devices[member - 1].master = ref->device + 1;
		}
		free(ref->name);
	}
	// The names are freed, and the count tells read_netplan_lines() that none is left for it to
	// free. The array stays for the next file.
	r->reference_count = 0;
	for (size_t i = 0; i < r->ids.count; i++) {
		netplan_device *d = &r->devices[i];
		const char *id = r->ids.names[i];

		if (!d->touched)
			continue;
		// Cleared for the next file, which will mark again what it updates.
		d->touched = false;
		// The order of this chain matters. The test for a mode precedes the look into
		// tunnel_modes, where -1 would be no index; a mode that was given but not recognised has
		// already stopped the reading in device_key(), so it does not get this far.
		if (d->type == netplan_type::vlan && !d->has_id)
			stop(r, netplan_status::refused, "%s: missing 'id' property", id);
		else if (d->type == netplan_type::vlan && !d->has_link)
			stop(r, netplan_status::refused, "%s: missing 'link' property", id);
		else if (d->type == netplan_type::tunnel && !d->has_mode)
			stop(r, netplan_status::refused, "%s: missing 'mode' property for tunnel", id);
		else if (d->type == netplan_type::tunnel && d->undecided_mode)
			stop(r, netplan_status::undecided, "a WireGuard tunnel, whose keys and peers netplan checks");
		else if (d->type == netplan_type::tunnel && d->mode == vxlan_mode && !d->has_id)
			stop(r, netplan_status::refused, "%s: missing 'id' property (VXLAN VNI)", id);
		else if (d->type == netplan_type::tunnel && d->mode == vxlan_mode && d->has_local && d->has_remote &&
		    d->local_family != d->remote_family)
			stop(r, netplan_status::refused, "%s: 'local' and 'remote' must be of same IP family type", id);
		else if (d->type == netplan_type::tunnel && tunnel_modes[d->mode].family != 0 && !d->has_local)
			stop(r, netplan_status::refused, "%s: missing 'local' property for tunnel", id);
		else if (d->type == netplan_type::tunnel && tunnel_modes[d->mode].family != 0 && !d->has_remote)
			stop(r, netplan_status::refused, "%s: missing 'remote' property for tunnel", id);
		else if (d->type == netplan_type::tunnel && tunnel_modes[d->mode].family != 0 &&
		    d->local_family != tunnel_modes[d->mode].family)
			stop(r, netplan_status::refused, "%s: 'local' must be a valid IPv%d address for this tunnel type", id,
			    tunnel_modes[d->mode].family);
		else if (d->type == netplan_type::tunnel && tunnel_modes[d->mode].family != 0 &&
		    d->remote_family != tunnel_modes[d->mode].family)
			stop(r, netplan_status::refused, "%s: 'remote' must be a valid IPv%d address for this tunnel type", id,
			    tunnel_modes[d->mode].family);
		else if (d->type == netplan_type::wifi && !d->access_points)
			stop(r, netplan_status::refused, "%s: No access points defined", id);
		else if (d->type == netplan_type::vrf && !d->has_table)
			stop(r, netplan_status::refused, "%s: missing 'table' property", id);
		else if (d->set_name != nullptr && !d->match)
			stop(r, netplan_status::refused, "%s: 'set-name:' requires 'match:' properties", id);
	}
}

// Reads one file into the reading, which keeps its definitions between calls. After a stop,
// whether in this file or an earlier one, no line is fetched. The result is a set of finding flags
// about the lines; the outcome itself is in the reading's status.
unsigned
read_netplan_lines(netplan_reading *reading, int file, line_source *source)
{
	auto p = static_cast<parser_state *>(calloc(1, sizeof(parser_state)));
	const char *line;
	size_t length;
	unsigned findings = 0;

	if (p == nullptr) {
		stop(reading, netplan_status::undecided, "out of memory");
		return 0;
	}
	p->file = file;
	/* The document's root, the value of no key. */
	await_value(p, -1, 0, false);
	// The zero from calloc() would mean the first row of types, ethernets.
	p->type = -1;
	reading->parser = p;
	while (!stopped(reading) && !p->ended && source->next(source, &line, &length, &findings)) {
		// Counted before the line is looked at, so lines are numbered from 1 and a stop on the
		// line carries its own number.
		p->line++;
		if (findings & finding_overlong_line) {
			stop(reading, netplan_status::undecided, "a line longer than %zu bytes, which libyaml reads whole",
			    long_line_max);
			break;
		}
		// Must come before read_line(), whose helpers pass single characters to strchr(), which
		// would take a NUL for a match.
		if (memchr(line, '\0', length) != nullptr) {
			findings |= finding_nul;
			stop(reading, netplan_status::refused, "control characters are not allowed");
			break;
		}
		read_line(reading, line, length);
	}
	if (!stopped(reading))
		end_file(reading);
	// Has work to do only when the reading stopped before end_file(), which otherwise has emptied
	// the list.
	for (size_t i = 0; i < reading->reference_count; i++)
		free(reading->references[i].name);
	reading->reference_count = 0;
	// The state is freed next. With the pointer cleared, a later stop() from finish_netplan() sees
	// that there is no file and does not touch freed memory.
	reading->parser = nullptr;
	free(p);
	return findings;
}

unsigned
parse_netplan(netplan_reading *reading, int file, const char *text, size_t size)
{
	text_lines lines = {text, size, 0};
	// The source works on the local lines, so neither outlives this call.
	line_source source = text_line_source(&lines);

	return read_netplan_lines(reading, file, &source);
}

// To be called after the last file: a renderer given directly below network: in a later file can
// still change which renderer makes a definition, so these checks cannot be done per file.
void
finish_netplan(netplan_reading *reading)
{
	reading->written = reading->ids.count;
	for (size_t i = 0; i < reading->ids.count && !stopped(reading); i++) {
		const netplan_device *d = &reading->devices[i];
		netplan_renderer renderer = netplan_renderer_of(reading, d);
		bool networkd = renderer == netplan_renderer::networkd;

		// For example, gretap is refused under NetworkManager and isatap under networkd, by the
		// two flags of the mode's row.
		if (d->type == netplan_type::tunnel && d->mode >= 0 &&
		    !(networkd ? tunnel_modes[d->mode].networkd : tunnel_modes[d->mode].network_manager))
			stop(reading, netplan_status::refused, "%s: %s tunnel mode is not supported by %s", reading->ids.names[i],
			    tunnel_modes[d->mode].name, networkd ? "networkd" : "NetworkManager");
	}
	for (size_t i = 0; i < reading->ids.count && !stopped(reading); i++) {
		const netplan_device *d = &reading->devices[i];

		if (d->type == netplan_type::modem && netplan_renderer_of(reading, d) == netplan_renderer::networkd) {
			// Not a refusal: the status stays as it is, and written tells how many definitions
			// come before the first such modem. With the modem third in order, written is 2. The
			// reason is stored directly because stop() would also change the status.
			reading->written = i;
			snprintf(reading->stop_reason, sizeof(reading->stop_reason), "%s: networkd backend does not "
			    "support GSM/CDMA modem configuration", reading->ids.names[i]);
			break;
		}
	}
}

void
free_netplan_reading(netplan_reading *reading)
{
	// The strings belong to the definitions, so they go before the array that holds their
	// pointers. The final reset to zero leaves a reading that can be used, or freed, again.
	for (size_t i = 0; i < reading->ids.count; i++) {
		free(reading->devices[i].match_name);
		free(reading->devices[i].set_name);
	}
	for (size_t i = 0; i < reading->reference_count; i++)
		free(reading->references[i].name);
	free(reading->references);
	free(reading->devices);
	free_name_map(&reading->ids);
	*reading = {};
}
