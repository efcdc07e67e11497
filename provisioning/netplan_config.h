/*
 * nodemark-generator's reading of netplan's YAML files, as netplan 0.106
 * reads them with libyaml: the block and flow collections, the three kinds
 * of scalar, comments, a first document; and of netplan's model, what
 * makes an interface (bridges, bonds, tunnels, VLANs, VRFs), the renderer
 * that makes it, its fixed address, and the renames of set-name.  A file
 * is read a line at a time from a line_source, as the other readings are,
 * so that the generator and the fuzz target share the code; memory holds
 * the definitions, their references and one line.
 */
#ifndef NETPLAN_CONFIG_H
#define NETPLAN_CONFIG_H

#include <cstddef>

#include "name_map.h"
#include "network_config.h"

enum class netplan_type : unsigned char { ethernet, wifi, modem, bridge, bond, tunnel, vlan, vrf, nm_device };
enum class netplan_renderer : unsigned char { unset, networkd, network_manager };

/*
 * What netplan makes of the files read so far: read, every definition
 * taken; refused, netplan writes nothing at all (a YAML error, a
 * definition that it rejects); undecided, a file holds what this reading
 * does not read as netplan would, so that nothing can be told of any.
 */
enum class netplan_status : unsigned char { read, refused, undecided };

/* One definition, an ID below a device type, over all the files that update it. */
struct netplan_device {
	netplan_type type;
	netplan_renderer renderer;  /* its own, or its type's where the ID was first defined; unset: the global */
	int file;                   /* the first file that defines it */
	bool address;               /* macaddress: */
	bool match;                 /* a match: mapping */
	bool has_id;                /* a VLAN's id */
	bool has_link;              /* a VLAN's link */
	bool has_mode;              /* a tunnel's mode */
	bool has_table;             /* a VRF's table */
	bool touched;               /* defined or updated in the file being read */
	size_t master;              /* the bridge, bond or VRF that takes it as a member, plus one; 0: none */
	char *match_name;           /* match: name:, a glob, or null */
	char *set_name;             /* set-name:, or null */
};

/* A name that a definition refers to, which must be defined by the end of its file. */
struct netplan_reference {
	size_t device;
	size_t line;
	char *name;
	bool member;                /* of interfaces:, which may have one master */
};

/*
 * The reading of all files, in netplan's order.  Files are the caller's
 * numbers; the first refusal or undecided line stops the reading, with its
 * file, line and reason.
 */
struct netplan_reading {
	name_map ids;               /* the IDs, numbered as devices */
	netplan_device *devices;
	size_t capacity;
	netplan_renderer renderer;  /* network: renderer:, the last that any file sets */
	netplan_status status;
	int stop_file;
	size_t stop_line;
	char stop_reason[200];
	netplan_reference *references;
	size_t reference_count;
	size_t reference_capacity;
	void *parser;               /* the state of the file being read */
};

/*
 * Reads one file over what the files before it gave; returns the findings
 * (a NUL byte refuses the file, as libyaml refuses control characters).
 */
unsigned read_netplan_lines(netplan_reading *reading, int file, line_source *source);
unsigned parse_netplan(netplan_reading *reading, int file, const char *text, size_t size);

/* Whether a definition of this type makes its interface, named by its ID. */
bool netplan_makes(netplan_type type);

/* The renderer that makes a definition: its own, else the global, else networkd. */
netplan_renderer netplan_renderer_of(const netplan_reading *reading, const netplan_device *device);

void free_netplan_reading(netplan_reading *reading);

#endif
