/*
 * Fuzzes nodemark-generator's readings of the network configuration.
 *
 * The input is one file, read as each owner's file would be: as an
 * interfaces file of ifupdown's, as a .netdev of systemd-networkd's and as
 * a keyfile of NetworkManager's, and as netplan's YAML, alone and after
 * itself.  Besides what the sanitizers catch, the
 * table that the interfaces file gives must hold together: every name found
 * again under itself, no blank in a name, a file number that is the
 * input's, and a second reading of the same bytes must add no name.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../netplan_config.h"
#include "../network_config.h"

static constexpr int input_file = 7;

static void
fail(const char *what, const char *name)
{
	fprintf(stderr, "%s: \"%s\"\n", what, name);
	abort();
}

/* An include hands over the line's words: some, and no line break. */
static void
check_include(void *context, bool, const char *words)
{
	if (words[0] == '\0' || strchr(words, '\n') != nullptr)
		fail("include with no words or a line break", words);
	++*static_cast<size_t *>(context);
}

static void
check_table(const ifupdown_table *table)
{
	for (size_t i = 0; i < table->count; i++) {
		const iface_record *r = &table->records[i];

		if (find_iface(table, r->name) != r)
			fail("a name not found under itself", r->name);
		if (r->name[0] == '\0' || strpbrk(r->name, " \t\n") != nullptr)
			fail("a name that is no word", r->name);
		if ((r->options.made_file != -1 && r->options.made_file != input_file) ||
		    (r->rename_file != -1 && r->rename_file != input_file))
			fail("a file number that is not the input's", r->name);
		if ((r->options.made_file == -1) != (r->options.kind == made_kind::none))
			fail("a kind without a file, or a file without a kind", r->name);
		for (int f = 0; f < family_count; f++) {
			if ((r->first[f].made_file == -1) != (r->first[f].kind == made_kind::none))
				fail("a first stanza's kind without a file, or a file without a kind", r->name);
			if (r->first[f].made_file != -1 && !(r->first_seen & (1u << f)))
				fail("options of a first stanza that was never read", r->name);
		}
	}
}

static void
check_value(const char *what, const char *value)
{
	size_t length = value ? strlen(value) : 0;

	if (length > 0 && (value[0] == ' ' || value[0] == '\t' || value[length - 1] == ' ' || value[length - 1] == '\t'))
		fail(what, value);
}

/*
 * netplan's reading: a stop with its reason, each ID found under itself
 * with a renderer, a rename only with its match; read twice, the second
 * reading, over the first, refuses what the first refused.
 */
static void
check_netplan(const char *text, size_t size)
{
	netplan_reading reading = {};
	netplan_status first;

	(void)parse_netplan(&reading, input_file, text, size);
	first = reading.status;
	if (first != netplan_status::read && reading.stop_reason[0] == '\0')
		fail("a netplan stop without its reason", "");
	for (size_t i = 0; first == netplan_status::read && i < reading.ids.count; i++) {
		const netplan_device *d = &reading.devices[i];

		if (find_name(&reading.ids, reading.ids.names[i]) != i + 1)
			fail("a netplan ID not found under itself", reading.ids.names[i]);
		if (netplan_renderer_of(&reading, d) == netplan_renderer::unset)
			fail("a netplan definition without a renderer", reading.ids.names[i]);
		if (d->set_name != nullptr && !d->match)
			fail("a netplan rename without its match", reading.ids.names[i]);
		if (d->file != input_file)
			fail("a netplan file number that is not the input's", reading.ids.names[i]);
	}
	(void)parse_netplan(&reading, input_file, text, size);
	if (first == netplan_status::refused && reading.status != netplan_status::refused)
		fail("a netplan refusal forgotten by the next file", "");
	free_netplan_reading(&reading);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto text = reinterpret_cast<const char *>(data);
	ifupdown_table table = {};
	netdev_keys netdev = {};
	keyfile_keys keyfile = {};
	size_t includes = 0;
	size_t count;
	unsigned findings;

	findings = parse_interfaces(&table, input_file, text, size, check_include, &includes);
	check_table(&table);
	if ((findings & finding_refused) && table.refusal == nullptr)
		fail("a refusal without its reason", "");
	count = table.count;
	(void)parse_interfaces(&table, input_file, text, size, check_include, &includes);
	/* A file read whole names nothing new the second time; a refused one may read further, its templates read. */
	if (!(findings & finding_refused) && table.count != count)
		fail("a second reading added names", "");
	check_table(&table);
	free_ifupdown_table(&table);

	(void)parse_netdev(&netdev, text, size);
	check_value("a .netdev value with blanks around it", netdev.name);
	check_value("a .netdev value with blanks around it", netdev.kind);
	check_value("a .netdev value with blanks around it", netdev.address);
	free_netdev_keys(&netdev);

	check_netplan(text, size);

	(void)parse_keyfile(&keyfile, text, size);
	check_value("a keyfile value with blanks around it", keyfile.interface_name);
	check_value("a keyfile value with blanks around it", keyfile.type);
	free_keyfile_keys(&keyfile);
	return 0;
}
