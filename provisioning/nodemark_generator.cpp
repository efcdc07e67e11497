/*
 * nodemark-generator: a systemd generator for the enabled nodemark@.service
 * instances.  It finds them wherever systemd finds enablements (the .wants,
 * .requires and .upholds folders of every unit folder, and systemd.wants=
 * on the kernel command line), and for each one:
 *
 * - bounds the wait for its interface, as fstab's x-systemd.device-timeout=
 *   does: without it, a name that never appears holds the instance, and
 *   what is ordered after it, for systemd's default of 90 s.  The device's
 *   job then fails, naming the interface, the instance's fails with it, and
 *   the rest of the boot goes on.  The bound counts once udev has been asked
 *   for every device found at boot (systemd-udev-trigger.service): the
 *   device's job runs, and its time runs, only then.  The bound is the
 *   device unit's, so it is also the bound of every other unit that waits
 *   for that interface.
 * - orders it before the network configuration (network-pre.target, which
 *   systemd-networkd, ifupdown and NetworkManager start after, and dhcpcd,
 *   whose units are ordered only before network.target), so that a DHCP
 *   client's first request carries the board's name.  An interface that
 *   the network configuration makes itself (a .netdev of systemd-networkd, a
 *   bridge, bond or VLAN of ifupdown, of NetworkManager or of netplan's
 *   YAML, which is read here since netplan's own generator runs beside
 *   this one, a name that ifupdown renames an interface to) cannot exist
 *   before that, so its instance runs once it does and its address is set,
 *   and the bound of its wait counts from when the configuration has made
 *   it or should have.
 * - runs the instances one after the other, in the order of their names,
 *   those of interfaces that the network configuration makes last, so that
 *   the board has one name whatever the timing: the last one's.
 * - where /etc/hostname or Avahi's services folder is a link, as on a
 *   read-only root, lets the instance write the folder that it leads to.
 *
 * The configuration is read once per run, whatever the number of instances,
 * and each file at most once, whatever includes it or by whichever path, a
 * line at a time: memory holds at most one line of long_line_max whatever
 * a file's size (1.6 MB at the peak on a 200 MB .netdev).  The run grows
 * with the files' bytes and with the files that each source line's pattern
 * matches, which are listed and kept per pattern: with as many lines of
 * different patterns as fragments, its time and memory grow with the
 * square of their number, ifquery's time too but not its memory (the bench
 * measures both; docs/performance.md gives the figures).  A boot
 * without an enabled instance reads none of it.  A file that cannot be read as its owner would read it gets a note
 * in the journal and the owner's decision; the other instances get their
 * drop-ins all the same.
 */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wordexp.h>

#include "error_report.h"
#include "name_map.h"
#include "netplan_config.h"
#include "network_config.h"
#include "nodemark_files.h"
#include "nodemark_generator_config.h"

static constexpr const char *unit_dirs[] = {
	"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
	"/usr/lib/systemd/system", "/lib/systemd/system",
};
static constexpr const char *enablement_suffixes[] = {".wants", ".requires", ".upholds"};
/* systemd-networkd's folders, the first shadowing the others. */
static constexpr const char *netdev_dirs[] = {
	"/etc/systemd/network", "/run/systemd/network", "/usr/local/lib/systemd/network",
	"/usr/lib/systemd/network", "/lib/systemd/network",
};
/* NetworkManager's, a connection in /run shadowing the same one in the others. */
static constexpr char etc_keyfile_dir[] = "/etc/NetworkManager/system-connections";
static constexpr const char *keyfile_dirs[] = {
	"/run/NetworkManager/system-connections", etc_keyfile_dir, "/usr/lib/NetworkManager/system-connections",
};
static constexpr char interfaces_path[] = "/etc/network/interfaces";
/* netplan's, a file in /run shadowing one of the same name in /etc, either one in /lib. */
static constexpr const char *netplan_dirs[] = {"/run/netplan", "/etc/netplan", "/lib/netplan"};
static constexpr char instance_prefix[] = "nodemark@";
static constexpr char service_suffix[] = ".service";
static constexpr char kernel_wants[] = "systemd.wants=";

/* The units after which each part of the configuration has made its interfaces. */
static constexpr char networkd_unit[] = "systemd-networkd.service";
static constexpr char ifupdown_unit[] = "networking.service";
static constexpr char network_manager_unit[] = "NetworkManager.service";

/*
 * A generator runs before the journal: its notes go to the kernel's log.
 * The kernel takes at most 10 writes from one open of /dev/kmsg in 5
 * seconds (printk.devkmsg=ratelimit, its default: devkmsg_open gives each
 * open its own state of DEFAULT_RATELIMIT_BURST and
 * DEFAULT_RATELIMIT_INTERVAL) and drops the others, though the write
 * succeeds; each open starts afresh, so the log is opened again before its
 * burst is spent, and every note gets through.
 */
static constexpr const char kmsg_path[] = "/dev/kmsg";
static constexpr int kmsg_burst = 10;
static int kmsg_fd = -1;
static int kmsg_writes;

/* The kernel's log, opened again once this open has taken its burst; -1: standard error. */
static int
kmsg(void)
{
	if (kmsg_fd >= 0 && kmsg_writes < kmsg_burst)
		return kmsg_fd;
	if (kmsg_fd >= 0)
		close(kmsg_fd);
	kmsg_fd = -1;
	kmsg_writes = 0;
	if (access(kmsg_path, W_OK) == 0)
		kmsg_fd = open(kmsg_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
	return kmsg_fd;
}

static void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void
note(const char *format, ...)
{
	/* The kernel's log takes a record of about a kilobyte. */
	char text[1000];
	int fd = kmsg();
	int prefix = fd >= 0 ? snprintf(text, sizeof(text), "<5>nodemark-generator: ")
			     : snprintf(text, sizeof(text), "nodemark-generator: ");
	va_list ap;
	size_t length;

	va_start(ap, format);
	vsnprintf(text + prefix, sizeof(text) - static_cast<size_t>(prefix) - 1, format, ap);
	va_end(ap);
	length = strlen(text);
	text[length++] = '\n';
	/* A note that cannot be written must not cost the drop-ins. */
	if (write(fd >= 0 ? fd : STDERR_FILENO, text, length) < 0)
		errno = 0;
	kmsg_writes++;
}

/*
 * text with each byte that is no printable ASCII as \xNN, as systemd
 * escapes a name in its messages, so that a name cannot end a line of a
 * note or of a drop-in; cut to fit out.
 */
static const char *
printable(const char *text, char *out, size_t size)
{
	size_t at = 0;

	for (const char *c = text; *c != '\0' && at + 5 <= size; c++) {
		auto byte = static_cast<unsigned char>(*c);

		if (byte >= 0x20 && byte < 0x7f && byte != '\\')
			out[at++] = *c;
		else
			at += static_cast<size_t>(snprintf(out + at, size - at, "\\x%02x", byte));
	}
	out[at] = '\0';
	return out;
}

/* A list of strings that grows, each owned by it. */
struct string_list {
	char **items;
	size_t count;
	size_t capacity;
};

static bool
add_string(string_list *list, const char *text, size_t length)
{
	char *copy;

	if (list->count == list->capacity) {
		size_t capacity = list->capacity ? list->capacity * 2 : 16;
		auto items = static_cast<char **>(realloc(list->items, capacity * sizeof(char *)));

		if (items == nullptr)
			return false;
		list->items = items;
		list->capacity = capacity;
	}
	if ((copy = strndup(text, length)) == nullptr)
		return false;
	list->items[list->count++] = copy;
	return true;
}

static void
free_string_list(string_list *list)
{
	for (size_t i = 0; i < list->count; i++)
		free(list->items[i]);
	free(list->items);
	*list = {};
}

static int
compare_strings(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

/* In the order of their bytes, as LC_ALL=C sorts; an empty list has no array. */
static void
sort_strings(string_list *list)
{
	if (list->count > 0)
		qsort(list->items, list->count, sizeof(char *), compare_strings);
}

static bool
has_suffix(const char *name, const char *suffix)
{
	size_t length = strlen(name);
	size_t suffix_length = strlen(suffix);

	return length >= suffix_length && strcmp(name + length - suffix_length, suffix) == 0;
}

/* a, b and c joined into out; false when they do not fit. */
static bool
join_path(char *out, size_t size, const char *a, const char *b, const char *c)
{
	size_t lengths[3] = {strlen(a), strlen(b), strlen(c)};

	if (lengths[0] + lengths[1] + lengths[2] >= size)
		return false;
	memcpy(out, a, lengths[0]);
	memcpy(out + lengths[0], b, lengths[1]);
	memcpy(out + lengths[0] + lengths[1], c, lengths[2] + 1);
	return true;
}

/* a, b and c joined in a new string, or null when memory ran out. */
static char *
joined(const char *a, const char *b, const char *c)
{
	size_t size = strlen(a) + strlen(b) + strlen(c) + 1;
	auto text = static_cast<char *>(malloc(size));

	if (text != nullptr)
		(void)join_path(text, size, a, b, c);
	return text;
}

/*
 * Whether a folder is one seen before under another name, as /lib's are
 * /usr/lib's where /usr is merged: it is read once.
 */
struct folder_ids {
	dev_t dev[8];
	ino_t ino[8];
	size_t count;
};

static bool
seen_before(folder_ids *seen, const char *path)
{
	struct stat st;

	if (stat(path, &st) != 0)
		return true;
	for (size_t i = 0; i < seen->count; i++) {
		if (seen->dev[i] == st.st_dev && seen->ino[i] == st.st_ino)
			return true;
	}
	if (seen->count < sizeof(seen->dev) / sizeof(seen->dev[0])) {
		seen->dev[seen->count] = st.st_dev;
		seen->ino[seen->count++] = st.st_ino;
	}
	return false;
}

/* systemd's longest unit name (UNIT_NAME_MAX), with its NUL. */
static constexpr size_t unit_name_max = 256;

/* The bytes of a unit's name besides its type's suffix, as systemd's unit_name_is_valid() takes them. */
static bool
is_unit_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
	    c == '_' || c == '.' || c == '\\' || c == '@';
}

/*
 * NAME in nodemark@NAME.service, into the list; others are left alone.  A
 * name that systemd would not take as an instance's (too long, a byte that
 * no unit name holds, no instance) gets a note and is left out, as systemd
 * leaves out its enablement, so that it cannot write into a drop-in.
 */
static void
add_instance(string_list *instances, const char *unit)
{
	size_t length = strlen(unit);
	const char *instance = unit + sizeof(instance_prefix) - 1;
	char shown[unit_name_max * 4 + 8];

	if (strncmp(unit, instance_prefix, sizeof(instance_prefix) - 1) != 0 || !has_suffix(unit, service_suffix))
		return;
	length -= sizeof(instance_prefix) - 1 + sizeof(service_suffix) - 1;
	for (size_t i = 0; i < length; i++) {
		if (!is_unit_name_char(instance[i]))
			length = 0;
	}
	if (length == 0 || strlen(unit) >= unit_name_max) {
		note("%s is no unit name that systemd takes for an instance: it is left out",
		    printable(unit, shown, sizeof(shown)));
		return;
	}
	if (!add_string(instances, instance, length))
		report_system_error("cannot list instance %s", unit);
}

typedef bool name_filter(const char *name);

/* The names in a folder that keep takes, in the folder's order; none where it cannot be read. */
static void
folder_names(const char *path, name_filter *keep, string_list *names)
{
	DIR *dir = opendir(path);
	struct dirent *entry;

	if (dir == nullptr)
		return;
	while ((entry = readdir(dir)) != nullptr) {
		if (keep(entry->d_name))
			(void)add_string(names, entry->d_name, strlen(entry->d_name));
	}
	closedir(dir);
}

static bool
is_enablement_folder(const char *name)
{
	bool enables = false;

	for (const char *suffix : enablement_suffixes)
		enables = enables || has_suffix(name, suffix);
	return enables && name[0] != '.';
}

static bool
is_instance(const char *name)
{
	return strncmp(name, instance_prefix, sizeof(instance_prefix) - 1) == 0;
}

/* Every entry of a unit folder's X.wants, X.requires and X.upholds folders. */
static void
scan_unit_dir(string_list *instances, const char *dir_path)
{
	string_list folders = {};
	char path[PATH_MAX];

	folder_names(dir_path, is_enablement_folder, &folders);
	for (size_t i = 0; i < folders.count; i++) {
		string_list units = {};

		if (join_path(path, sizeof(path), dir_path, "/", folders.items[i]))
			folder_names(path, is_instance, &units);
		for (size_t u = 0; u < units.count; u++)
			add_instance(instances, units.items[u]);
		free_string_list(&units);
	}
	free_string_list(&folders);
}

static void
scan_kernel_command_line(string_list *instances)
{
	char line[4096];
	FILE *f = fopen("/proc/cmdline", "re");
	char *rest = line;
	char *word;

	if (f == nullptr)
		return;
	if (fgets(line, sizeof(line), f) == nullptr)
		line[0] = '\0';
	fclose(f);
	while ((word = strsep(&rest, " \t\n")) != nullptr) {
		if (strncmp(word, kernel_wants, sizeof(kernel_wants) - 1) == 0)
			add_instance(instances, word + sizeof(kernel_wants) - 1);
	}
}

/* The instances, in the order of their names, each once; each a valid unit name's. */
static void
enabled_instances(string_list *instances)
{
	size_t kept = 0;

	folder_ids seen = {};

	for (const char *dir : unit_dirs) {
		if (!seen_before(&seen, dir))
			scan_unit_dir(instances, dir);
	}
	scan_kernel_command_line(instances);
	sort_strings(instances);
	for (size_t i = 0; i < instances->count; i++) {
		if (kept > 0 && strcmp(instances->items[kept - 1], instances->items[i]) == 0)
			free(instances->items[i]);
		else
			instances->items[kept++] = instances->items[i];
	}
	instances->count = kept;
}

/*
 * systemd's %I, the interface's own name: the \xNN escapes decoded and a
 * dash made a slash, as systemd-escape --unescape does.  A name that it
 * would refuse stays as it is.
 */
static void
interface_of(const char *instance, char *interface, size_t size)
{
	size_t out = 0;

	for (const char *c = instance; *c != '\0' && out + 1 < size; c++) {
		if (*c == '-') {
			interface[out++] = '/';
		} else if (*c != '\\') {
			interface[out++] = *c;
		} else if (c[1] == 'x' && hex_value(c[2]) >= 0 && hex_value(c[3]) >= 0 &&
		    hex_value(c[2]) * 16 + hex_value(c[3]) != 0) {
			interface[out++] = static_cast<char>(hex_value(c[2]) * 16 + hex_value(c[3]));
			c += 3;
		} else {
			snprintf(interface, size, "%s", instance);
			return;
		}
	}
	interface[out] = '\0';
}

/* Whether a file can be read, or why not. */
enum class file_state { missing, masked, read, refused };

/*
 * Opens a configuration file.  Nothing there is missing; an empty file or
 * /dev/null masks; a dangling link, a folder or anything but a file is
 * refused with a note.  The open neither blocks on a FIFO nor takes a
 * terminal.  *fd: the open file, where it can be read.
 */
static file_state
open_config_file(const char *path, int *fd, struct stat *st)
{
	*fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (*fd < 0) {
		int open_errno = errno;

		if (open_errno == ENOENT && lstat(path, st) != 0)
			return file_state::missing;
		note("cannot read %s: %s: it is left out", path, open_errno == ENOENT ? "a dangling link" : strerror(open_errno));
		return file_state::refused;
	}
	if (fstat(*fd, st) != 0 || S_ISDIR(st->st_mode) || (!S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode))) {
		note("cannot read %s: %s: it is left out", path, S_ISDIR(st->st_mode) ? "a folder, not a file" : "not a file");
		close(*fd);
		*fd = -1;
		return file_state::refused;
	}
	if (S_ISCHR(st->st_mode) || st->st_size == 0) {
		close(*fd);
		*fd = -1;
		return file_state::masked;
	}
	return file_state::read;
}

/*
 * An open file's lines, read a block at a time, as systemd-networkd reads
 * its files: the buffer holds at most one line, cut at long_line_max, and
 * a block, whatever the file's size.
 */
struct file_lines {
	int fd;
	char *buffer;
	size_t capacity;
	size_t start;      /* the first byte not handed out yet */
	size_t end;        /* the end of what has been read */
	bool end_of_file;
	bool skipping;     /* dropping the rest of a line that was cut */
	int error;         /* the errno of a read that failed: the rest is left out */
};

static constexpr size_t read_block = 65536;

/* Reads a block more after what is held; false at the end of the file or on an error. */
static bool
read_block_more(file_lines *f)
{
	ssize_t got;

	if (f->start > 0) {
		memmove(f->buffer, f->buffer + f->start, f->end - f->start);
		f->end -= f->start;
		f->start = 0;
	}
	if (f->capacity - f->end < read_block) {
		auto buffer = static_cast<char *>(realloc(f->buffer, f->end + read_block));

		if (buffer == nullptr) {
			f->error = ENOMEM;
			f->end_of_file = true;
			return false;
		}
		f->buffer = buffer;
		f->capacity = f->end + read_block;
	}
	do
		got = read(f->fd, f->buffer + f->end, f->capacity - f->end);
	while (got < 0 && errno == EINTR);
	if (got <= 0) {
		f->error = got < 0 ? errno : 0;
		f->end_of_file = true;
		return false;
	}
	f->end += static_cast<size_t>(got);
	return true;
}

static bool
next_file_line(line_source *source, const char **line, size_t *length, unsigned *findings)
{
	auto f = static_cast<file_lines *>(source->context);

	for (;;) {
		char *start = f->buffer + f->start;
		auto newline = static_cast<char *>(f->end > f->start ? memchr(start, '\n', f->end - f->start) : nullptr);
		size_t held = f->end - f->start;

		if (f->skipping && newline != nullptr) {
			f->start = static_cast<size_t>(newline + 1 - f->buffer);
			f->skipping = false;
			continue;
		}
		if (f->skipping) {
			f->start = f->end;
		} else if (newline != nullptr && static_cast<size_t>(newline - start) <= long_line_max) {
			*line = start;
			*length = static_cast<size_t>(newline - start);
			f->start += *length + 1;
			return true;
		} else if (held > long_line_max) {
			*findings |= finding_overlong_line;
			*line = start;
			*length = long_line_max;
			f->start += long_line_max;
			f->skipping = true;
			return true;
		} else if (f->end_of_file) {
			if (held == 0)
				return false;
			*line = start;
			*length = held;
			f->start = f->end;
			return true;
		}
		if (!f->end_of_file)
			(void)read_block_more(f);
		else if (f->skipping)
			return false;
	}
}

static void
note_read_error(const char *path, const file_lines *f)
{
	if (f->error != 0)
		note("cannot read %s: %s: the rest of it is left out", path, strerror(f->error));
}

static void
note_findings(const char *path, unsigned findings, const char *owner, const char *decision)
{
	if (findings & finding_nul)
		note("%s holds NUL bytes, which end a line for %s: not a text file?", path, owner);
	if (findings & finding_overlong_line)
		note("%s has a line longer than %zu bytes: %s", path, long_line_max, decision);
}

/*
 * ifupdown's files, read once each: a file's number in files; whether it is
 * being read (an include of it then is a cycle) or has been; the files of
 * each source or source-directory line that has been expanded before.
 */
enum class walk_state : unsigned char { unread, reading, done, noted };

struct ifupdown_walk {
	ifupdown_table table;
	name_map files;
	walk_state *states;
	name_map read_files;   /* "device:inode" of each file read, for links and other paths to it */
	name_map expansions;   /* "source ..." or "source-directory ..." with its folder */
	int **expanded;        /* by expansion: its files' numbers, -1 ending the list */
	int depth;             /* files being read, each inside the one before */
	bool refused;          /* ifupdown refuses /etc/network/interfaces: it brings nothing up */
};

/* Each file is read once, but a chain of them must not take the stack. */
static constexpr int max_include_depth = 64;

static void read_interfaces_file(ifupdown_walk *walk, const char *path);

/* The number of path among the walk's files, -1 when memory ran out. */
static int
file_number(ifupdown_walk *walk, const char *path)
{
	bool added;
	size_t number = add_name(&walk->files, path, &added);

	if (number == 0)
		return -1;
	if (added) {
		auto states = static_cast<walk_state *>(realloc(walk->states, walk->files.capacity * sizeof(walk_state)));

		if (states == nullptr)
			return -1;
		walk->states = states;
		walk->states[number - 1] = walk_state::unread;
	}
	return static_cast<int>(number - 1);
}

/* run-parts' rule for a name that it runs: letters, digits, _ and - only. */
static bool
is_run_parts_name(const char *name)
{
	if (*name == '\0')
		return false;
	for (; *name; name++) {
		if (!((*name >= 'a' && *name <= 'z') || (*name >= 'A' && *name <= 'Z') ||
		    (*name >= '0' && *name <= '9') || *name == '_' || *name == '-'))
			return false;
	}
	return true;
}

static void
add_number(int **list, size_t *count, int number)
{
	auto grown = static_cast<int *>(realloc(*list, (*count + 2) * sizeof(int)));

	if (grown == nullptr)
		return;
	*list = grown;
	(*list)[(*count)++] = number;
	(*list)[*count] = -1;
}

/* A source-directory's files of run-parts' names, in the order of their names. */
static void
list_directory(ifupdown_walk *walk, const char *dir_path, int **list, size_t *count)
{
	string_list names = {};
	char path[PATH_MAX];

	folder_names(dir_path, is_run_parts_name, &names);
	sort_strings(&names);
	for (size_t i = 0; i < names.count; i++) {
		if (join_path(path, sizeof(path), dir_path, "/", names.items[i]))
			add_number(list, count, file_number(walk, path));
		free(names.items[i]);
	}
	free(names.items);
}

/*
 * The home folder of a tilde word, without asking the user database, as
 * systemd's own code finds it: $HOME where it is set, and root's, /root,
 * for ~ without it (systemd unsets the HOME=/ that the kernel gives init,
 * so that its generators and networking.service run without one, and
 * ifupdown's ~ is then root's) and for ~root; null for another user's.
 */
static const char *
tilde_home(const char *name, size_t length)
{
	const char *home = getenv("HOME");

	if (length == 0 && home != nullptr)
		return home;
	if ((length == 0 && getuid() == 0) || (length == 4 && strncmp(name, "root", 4) == 0))
		return "/root";
	return nullptr;
}

/*
 * pattern with each ~ that wordexp(3) would expand (unquoted, at a word's
 * start, or after = or : in the first word when it is an assignment) made
 * its home folder, quoted, so that wordexp asks no user database; a word
 * whose ~ needs one gets a note and is left out.  Null when memory ran out.
 */
static char *
without_tildes(const char *pattern, const char *including, const char *words)
{
	size_t size = strlen(pattern) * 4 + PATH_MAX + 16;
	auto out = static_cast<char *>(malloc(size));
	size_t at = 0;
	size_t word_start = 0;
	bool first_word = true;
	bool assignment = false;
	char quote = '\0';
	int braces = 0;

	if (out == nullptr)
		return nullptr;
	for (const char *c = pattern; *c != '\0' && at + 8 < size; c++) {
		bool at_start = at == word_start || (first_word && !quote && braces == 0 && at > 0 &&
		    (out[at - 1] == '=' || (out[at - 1] == ':' && assignment)));

		if (quote == '\0' && *c == '\\' && c[1] != '\0') {
			out[at++] = *c++;
			out[at++] = *c;
			continue;
		}
		if (quote != '\0') {
			if (*c == quote)
				quote = '\0';
			else if (quote == '"' && *c == '\\' && c[1] != '\0')
				out[at++] = *c++;
			out[at++] = *c;
			continue;
		}
		if (*c == '\'' || *c == '"') {
			quote = *c;
		} else if (*c == '$' && c[1] == '{') {
			braces++;
		} else if (*c == '}' && braces > 0) {
			braces--;
		} else if (braces == 0 && (*c == ' ' || *c == '\t' || *c == '\n')) {
			out[at++] = *c;
			word_start = at;
			first_word = false;
			continue;
		} else if (*c == '=' && first_word) {
			assignment = true;
		} else if (*c == '~' && (at_start || braces > 0)) {
			size_t length = strcspn(c + 1, "/: \t\n}");
			const char *home = braces == 0 && memchr(c + 1, '\\', length) == nullptr &&
			    memchr(c + 1, '\'', length) == nullptr && memchr(c + 1, '"', length) == nullptr
			    ? tilde_home(c + 1, length) : nullptr;
			char shown[PATH_MAX];

			if (home == nullptr || strlen(home) + at + 8 >= size || strchr(home, '\'') != nullptr) {
				note("%s: \"%s\" has a ~ word whose folder only the user database knows, which a generator "
				     "may not ask: the word is left out", including, printable(words, shown, sizeof(shown)));
				/* The word, up to the next blank outside quotes, goes. */
				at = word_start;
				while (c[1] != '\0' && (quote != '\0' || braces > 0 || !strchr(" \t\n", c[1]))) {
					c++;
					if (quote == '\0' && (*c == '\'' || *c == '"'))
						quote = *c;
					else if (quote != '\0' && *c == quote)
						quote = '\0';
					else if (quote == '\0' && *c == '$' && c[1] == '{')
						braces++;
					else if (quote == '\0' && *c == '}' && braces > 0)
						braces--;
				}
				quote = '\0';
				braces = 0;
				continue;
			}
			at += static_cast<size_t>(snprintf(out + at, size - at, "'%s'", home));
			c += length;
			continue;
		}
		out[at++] = *c;
	}
	out[at] = '\0';
	return out;
}

/*
 * The files of a source or source-directory line: its words expanded as
 * wordexp(3) does, without command substitution, as ifupdown expands them.
 * A word without a folder is the including file's folder's.
 */
static int *
expand_include(ifupdown_walk *walk, const char *including, bool directory, const char *words)
{
	char *folder = strdup(including);
	char *pattern;
	int *list = nullptr;
	size_t count = 0;
	wordexp_t expansion;
	int status;

	if (folder == nullptr)
		return nullptr;
	pattern = words[0] == '/' ? strdup(words) : joined(dirname(folder), "/", words);
	free(folder);
	if (pattern != nullptr) {
		char *plain = without_tildes(pattern, including, words);

		free(pattern);
		pattern = plain;
	}
	if (pattern == nullptr)
		return nullptr;
	add_number(&list, &count, -1);
	count = 0;
	status = wordexp(pattern, &expansion, WRDE_NOCMD);
	if (status != 0) {
		note("%s: cannot expand \"%s\" as ifupdown would%s: it is left out", including, words,
		    status == WRDE_CMDSUB ? " (a command substitution)" : "");
		free(pattern);
		return list;
	}
	for (size_t i = 0; i < expansion.we_wordc; i++) {
		if (directory)
			list_directory(walk, expansion.we_wordv[i], &list, &count);
		else
			add_number(&list, &count, file_number(walk, expansion.we_wordv[i]));
	}
	wordfree(&expansion);
	free(pattern);
	return list;
}

struct include_context {
	ifupdown_walk *walk;
	int file;
};

/*
 * An include line: each of its files is read where the line stands, once.
 * One that is being read includes itself, through however many others: the
 * line is left there, with a note the first time.  The same line in
 * another file of the same folder is expanded only once.
 */
static void
include_files(void *context, bool directory, const char *words)
{
	auto c = static_cast<include_context *>(context);
	ifupdown_walk *walk = c->walk;
	const char *including = walk->files.names[c->file];
	const char *slash = strrchr(including, '/');
	char *folder = strndup(including, slash ? static_cast<size_t>(slash - including) : 0);
	/* A line holds no newline, so the key's parts cannot run into each other. */
	char *line = joined(directory ? "source-directory " : "source ", words, "\n");
	char *key = folder && line ? joined(line, folder, "") : nullptr;
	bool added;
	size_t number;
	int *list;

	free(folder);
	free(line);
	if (key == nullptr)
		return;
	number = add_name(&walk->expansions, key, &added);
	free(key);
	if (number == 0)
		return;
	if (added) {
		auto expanded = static_cast<int **>(realloc(walk->expanded, walk->expansions.capacity * sizeof(int *)));

		if (expanded == nullptr)
			return;
		walk->expanded = expanded;
		walk->expanded[number - 1] = expand_include(walk, including, directory, words);
	}
	list = number <= walk->expansions.count ? walk->expanded[number - 1] : nullptr;
	for (size_t i = 0; list != nullptr && list[i] >= 0; i++) {
		int file = list[i];

		if (walk->states[file] == walk_state::reading) {
			note("%s is included again while it is read (source or source-directory): the inclusion is left out",
			    walk->files.names[file]);
			walk->states[file] = walk_state::noted;
		} else if (walk->states[file] == walk_state::unread && walk->depth >= max_include_depth) {
			note("%s is included %d files deep: it is left out", walk->files.names[file], walk->depth);
			walk->states[file] = walk_state::noted;
		} else if (walk->states[file] == walk_state::unread) {
			walk->depth++;
			read_interfaces_file(walk, walk->files.names[file]);
			walk->depth--;
		}
	}
}

static void
read_interfaces_file(ifupdown_walk *walk, const char *path)
{
	int number = file_number(walk, path);
	include_context context = {walk, number};
	file_lines lines = {};
	line_source source = {next_file_line, &lines};
	struct stat st;
	char id[64];
	bool added;
	unsigned findings;

	if (number < 0)
		return;
	walk->states[number] = walk_state::reading;
	if (open_config_file(walk->files.names[number], &lines.fd, &st) == file_state::read) {
		/* Another path to a file that has been read adds nothing, and is not read. */
		snprintf(id, sizeof(id), "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
		    static_cast<unsigned long long>(st.st_ino));
		if (add_name(&walk->read_files, id, &added) != 0 && added) {
			findings = read_interfaces_lines(&walk->table, number, &source, include_files, &context);
			note_findings(walk->files.names[number], findings, "ifupdown",
			    "the rest of the line is left out, where ifupdown reads it whole");
			note_read_error(walk->files.names[number], &lines);
			/* ifupdown gives up a file at a line that it refuses; the first file, all of them. */
			if (findings & finding_refused)
				note("%s:%zu: ifupdown refuses the line (%s): %s", walk->files.names[number],
				    walk->table.refusal_line, walk->table.refusal,
				    walk->depth == 0 ? "it reads none of its files and brings up nothing"
						     : "it reads no further in the file");
			walk->refused = walk->refused || (walk->depth == 0 && (findings & finding_refused));
		}
		free(lines.buffer);
		close(lines.fd);
	}
	if (walk->states[number] == walk_state::reading)
		walk->states[number] = walk_state::done;
}

static void
free_ifupdown_walk(ifupdown_walk *walk)
{
	for (size_t i = 0; i < walk->expansions.count; i++)
		free(walk->expanded[i]);
	free(walk->expanded);
	free(walk->states);
	free_name_map(&walk->expansions);
	free_name_map(&walk->read_files);
	free_name_map(&walk->files);
	free_ifupdown_table(&walk->table);
}

/*
 * An interface that systemd-networkd or NetworkManager makes, from the
 * first file that names it.
 */
struct made_interface {
	char *name;
	char *file;
	const char *missing;  /* the setting that would fix its address, or null */
	unsigned undecided;   /* networkd: the keys of its [Match] section that cannot be told before the boot */
	bool by_host;         /* networkd: made only where Host= matches the board's name when networkd starts */
	bool host_matches;    /* and whether it matches the name that the board has now */
	bool manual;          /* NetworkManager: made only when asked, not at boot (autoconnect=false) */
	bool address_late;    /* NetworkManager: missing is set only once the device is activated */
	const char *unit;     /* netplan: its renderer's unit */
};

struct made_list {
	made_interface *items;
	size_t count;
};

/*
 * The first that makes interface; host_known: the board keeps its name
 * until networkd starts, so that a .netdev whose Host= does not match it
 * makes nothing.
 */
static const made_interface *
find_made(const made_list *list, const char *interface, bool host_known)
{
	for (size_t i = 0; i < list->count; i++) {
		if (strcmp(list->items[i].name, interface) == 0 && !(host_known && list->items[i].by_host &&
		    !list->items[i].host_matches))
			return &list->items[i];
	}
	return nullptr;
}

static void
free_made_list(made_list *list)
{
	for (size_t i = 0; i < list->count; i++) {
		free(list->items[i].name);
		free(list->items[i].file);
	}
	free(list->items);
	*list = {};
}

/*
 * The files of a folder below each of networkd's, or NetworkManager's, that
 * end in suffix, in the order of their names: of those that share a name,
 * the first folder's.
 */
static void
shadowed_files(const char *const *dirs, size_t dir_count, const char *below, const char *suffix, string_list *paths)
{
	string_list found = {};
	folder_ids seen = {};
	char path[PATH_MAX];
	size_t kept = 0;

	for (size_t d = 0; d < dir_count; d++) {
		DIR *dir;
		struct dirent *entry;

		if (!join_path(path, sizeof(path), dirs[d], below, "") || seen_before(&seen, path) ||
		    (dir = opendir(path)) == nullptr)
			continue;
		while ((entry = readdir(dir)) != nullptr) {
			/* The folder's rank after the name, so that names sort first. */
			char key[NAME_MAX + 4];

			if (entry->d_name[0] == '.' || !has_suffix(entry->d_name, suffix))
				continue;
			snprintf(key, sizeof(key), "%s/%c", entry->d_name, static_cast<char>('0' + d));
			(void)add_string(&found, key, strlen(key));
		}
		closedir(dir);
	}
	sort_strings(&found);
	for (size_t i = 0; i < found.count; i++) {
		char *slash = strrchr(found.items[i], '/');
		size_t name_length = static_cast<size_t>(slash - found.items[i]);

		if (kept == 0 || strncmp(found.items[kept - 1], found.items[i], name_length + 1) != 0) {
			snprintf(path, sizeof(path), "%s%s/%.*s", dirs[slash[1] - '0'], below, static_cast<int>(name_length),
			    found.items[i]);
			(void)add_string(paths, path, strlen(path));
			found.items[kept++] = found.items[i];
		} else {
			free(found.items[i]);
		}
	}
	for (size_t i = 0; i < kept; i++)
		free(found.items[i]);
	free(found.items);
}


/*
 * Every interface that systemd-networkd makes: each .netdev with its
 * drop-ins (the .conf files of NAME.netdev.d, later ones overriding the
 * earlier), read as networkd reads them, and judged as networkd judges
 * them (judge_netdev): a veth makes its peer too.  A file with an overlong
 * line makes networkd refuse the .netdev.
 */
static void
read_netdevs(made_list *netdevs, const system_facts *facts)
{
	constexpr size_t dir_count = sizeof(netdev_dirs) / sizeof(netdev_dirs[0]);
	string_list files = {};

	shadowed_files(netdev_dirs, dir_count, "", ".netdev", &files);
	netdevs->items = static_cast<made_interface *>(calloc(2 * files.count + 1, sizeof(made_interface)));
	for (size_t i = 0; netdevs->items != nullptr && i < files.count; i++) {
		string_list drop_ins = {};
		netdev_keys keys = {};
		unsigned refused = 0;
		char below[PATH_MAX];
		netdev_verdict verdict;
		system_facts without_host = *facts;
		match_verdict match;
		bool by_host;

		snprintf(below, sizeof(below), "/%s.d", strrchr(files.items[i], '/') + 1);
		shadowed_files(netdev_dirs, dir_count, below, ".conf", &drop_ins);
		for (size_t f = 0; f <= drop_ins.count; f++) {
			const char *path = f == 0 ? files.items[i] : drop_ins.items[f - 1];
			file_lines lines = {};
			line_source source = {next_file_line, &lines};
			struct stat st;
			file_state state = open_config_file(path, &lines.fd, &st);

			if (state == file_state::read) {
				unsigned findings = read_netdev_lines(&keys, &source);

				note_findings(path, findings, "systemd-networkd", "systemd-networkd refuses the .netdev");
				note_read_error(path, &lines);
				/* A read that fails fails networkd's reading of the whole .netdev. */
				refused |= (findings & finding_overlong_line) | (lines.error != 0);
				free(lines.buffer);
				close(lines.fd);
			} else if (f == 0) {
				break;
			}
		}
		verdict = judge_netdev(&keys);
		/* Host= once without the board's name, which may change before networkd starts, once with it. */
		without_host.host_name = nullptr;
		match = judge_match(&keys, &without_host);
		by_host = match.result == match_result::undecided && match.undecided_keys == 1u << match_host;
		if (by_host)
			match = judge_match(&keys, facts);
		if (verdict.made && !refused && (by_host || match.result != match_result::fails)) {
			unsigned undecided = by_host ? 0 : match.undecided_keys;
			bool host_matches = match.result == match_result::matches;

			netdevs->items[netdevs->count++] = {keys.name, strdup(files.items[i]),
				verdict.fixed ? nullptr : "MACAddress=", undecided, by_host, host_matches, false, false,
				networkd_unit};
			keys.name = nullptr;
			if (verdict.peer_made) {
				netdevs->items[netdevs->count++] = {keys.peer_name, strdup(files.items[i]),
					verdict.peer_fixed ? nullptr : "MACAddress=", undecided, by_host, host_matches, false,
					false, networkd_unit};
				keys.peer_name = nullptr;
			}
		}
		free_netdev_keys(&keys);
		free_string_list(&drop_ins);
	}
	free_string_list(&files);
}

/*
 * The types of connection whose device NetworkManager makes, with the
 * setting that fixes its address, where it takes none from a port (a
 * VLAN's is its parent's).  A veth's cloned-mac-address is set only when
 * NetworkManager activates it, which waits for its peer: at start it has
 * the kernel's random address whatever the file says.
 */
struct making_type {
	const char *type;
	const char *address_setting;
	bool address_at_start;
};

static constexpr making_type making_types[] = {
	{"bridge", "bridge.mac-address", true}, {"bond", "ethernet.cloned-mac-address", true}, {"vlan", nullptr, true},
	{"dummy", "ethernet.cloned-mac-address", true}, {"veth", "ethernet.cloned-mac-address", false},
	{"macvlan", "ethernet.cloned-mac-address", true}, {"vxlan", "ethernet.cloned-mac-address", true},
	{"tun", "ethernet.cloned-mac-address", true}, {"vrf", "ethernet.cloned-mac-address", true},
	{"ip-tunnel", "ethernet.cloned-mac-address", true},
};

/*
 * The names that NetworkManager reads as keyfiles: none hidden; in /etc,
 * for the files written before the ending existed, any name but a backup
 * (~), a temporary file's (a dot and six letters or digits) and a
 * certificate's (.pem, .der); in the other folders, NAME.nmconnection.
 */
static bool
is_keyfile_name(const char *name, bool etc)
{
	static constexpr char ending[] = ".nmconnection";
	size_t length = strlen(name);

	if (name[0] == '.' || length == 0)
		return false;
	if (!etc)
		return length > sizeof(ending) - 1 && has_suffix(name, ending);
	if (name[length - 1] == '~' || has_suffix(name, ".pem") || has_suffix(name, ".der"))
		return false;
	if (length > 7 && name[length - 7] == '.') {
		size_t i = length - 6;

		while (i < length && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'z') ||
		    (name[i] >= 'A' && name[i] <= 'Z')))
			i++;
		if (i == length)
			return false;
	}
	return true;
}

/*
 * A profile deleted from a folder below: UUID.nmmeta, a link to /dev/null,
 * in /run or /etc hides that UUID's files in its own folder and those
 * below it.  Returns the UUID's length, or 0.
 */
static size_t
tombstone_uuid(const char *folder, const char *name)
{
	static constexpr char ending[] = ".nmmeta";
	char path[PATH_MAX];
	char target[sizeof("/dev/null")];
	ssize_t length;

	if (name[0] == '.' || !has_suffix(name, ending) || strlen(name) == sizeof(ending) - 1 ||
	    !join_path(path, sizeof(path), folder, "/", name) ||
	    (length = readlink(path, target, sizeof(target))) != sizeof(target) - 1 ||
	    memcmp(target, "/dev/null", sizeof(target) - 1) != 0)
		return 0;
	return strlen(name) - (sizeof(ending) - 1);
}

/*
 * NetworkManager's connections that make an interface, of the files that
 * it reads.  It refuses a file that anyone but root may read or write, for
 * the secrets that it may hold, and one that GLib's key file reader
 * refuses; of the files that give the same connection (uuid), the first
 * folder's counts, and a deleted one's none.
 */
/* The keyfiles of one folder, in the order of their names, over the UUIDs already taken or deleted. */
static void
read_keyfile_folder(made_list *keyfiles, const string_list *files, name_map *uuids)
{
	auto items = static_cast<made_interface *>(realloc(keyfiles->items,
	    (keyfiles->count + files->count + 1) * sizeof(made_interface)));

	if (items == nullptr)
		return;
	keyfiles->items = items;
	for (size_t i = 0; i < files->count; i++) {
		const char *path = files->items[i];
		keyfile_keys keys = {};
		file_lines lines = {};
		line_source source = {next_file_line, &lines};
		struct stat st;
		bool added = true;
		unsigned findings;

		if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
			note("%s may be read or written by others than root, so NetworkManager refuses it", path);
			continue;
		}
		if (open_config_file(path, &lines.fd, &st) != file_state::read)
			continue;
		findings = read_keyfile_lines(&keys, &source);
		note_findings(path, findings, "NetworkManager",
		    "the rest of the line is left out, where NetworkManager reads it whole");
		note_read_error(path, &lines);
		free(lines.buffer);
		close(lines.fd);
		if (keys.invalid)
			note("%s has a line that is no group, key or comment, or a key before the first group, so "
			     "NetworkManager refuses it", path);
		/* NetworkManager takes nothing of a file that it cannot read. */
		if (lines.error != 0 || keys.invalid)
			free_keyfile_keys(&keys);
		if (keys.uuid != nullptr)
			(void)add_name(uuids, keys.uuid, &added);
		for (const making_type &m : making_types) {
			if (added && keys.type != nullptr && keys.interface_name != nullptr && strcmp(keys.type, m.type) == 0) {
				keyfiles->items[keyfiles->count++] = {keys.interface_name, strdup(path),
					keys.address && m.address_at_start ? nullptr : m.address_setting, 0, false, false,
					keys.manual, !m.address_at_start, network_manager_unit};
				keys.interface_name = nullptr;
			}
		}
		free_keyfile_keys(&keys);
	}
}

static void
read_keyfiles(made_list *keyfiles)
{
	constexpr size_t dir_count = sizeof(keyfile_dirs) / sizeof(keyfile_dirs[0]);
	name_map uuids = {};

	/* Folder by folder, so that a folder's deletions hide its own files and those below, not those above. */
	for (size_t d = 0; d < dir_count; d++) {
		DIR *dir = opendir(keyfile_dirs[d]);
		struct dirent *entry;
		string_list files = {};
		char path[PATH_MAX];
		size_t uuid_length;
		bool added;

		if (dir == nullptr)
			continue;
		while ((entry = readdir(dir)) != nullptr) {
			if (d + 1 < dir_count && (uuid_length = tombstone_uuid(keyfile_dirs[d], entry->d_name)) > 0) {
				char uuid[NAME_MAX + 1];

				snprintf(uuid, sizeof(uuid), "%.*s", static_cast<int>(uuid_length), entry->d_name);
				(void)add_name(&uuids, uuid, &added);
			} else if (is_keyfile_name(entry->d_name, strcmp(keyfile_dirs[d], etc_keyfile_dir) == 0) &&
			    join_path(path, sizeof(path), keyfile_dirs[d], "/", entry->d_name)) {
				(void)add_string(&files, path, strlen(path));
			}
		}
		closedir(dir);
		sort_strings(&files);
		read_keyfile_folder(keyfiles, &files, &uuids);
		free_string_list(&files);
	}
	free_name_map(&uuids);
}

/* An ethernet that udev renames to name, at its appearance, by netplan's set-name. */
struct netplan_rename {
	char *name;
	char *old_name;  /* match: name:, a glob, or null where it matches by address or driver */
	char *file;
};

/* What netplan makes, and renames; nothing where it refuses its files or they are not read. */
struct netplan_view {
	made_list made;
	netplan_rename *renames;
	size_t rename_count;
};

/*
 * netplan's files: *.yaml in its three folders, of those that share a name
 * the first folder's, read in the order of their names whatever their
 * folders, each over the ones before, as netplan's generator reads them.
 * A configuration that it refuses makes nothing at all, as netplan then
 * writes nothing; one that cannot be read as netplan would is left out,
 * with a note: the generator cannot tell what it makes.
 */
static void
read_netplan(netplan_view *view)
{
	string_list files = {};
	netplan_reading reading = {};
	const char *refusing = nullptr;

	shadowed_files(netplan_dirs, sizeof(netplan_dirs) / sizeof(netplan_dirs[0]), "", ".yaml", &files);
	for (size_t i = 0; i < files.count && reading.status == netplan_status::read; i++) {
		file_lines lines = {};
		line_source source = {next_file_line, &lines};
		struct stat st;

		file_state state = open_config_file(files.items[i], &lines.fd, &st);

		/* netplan refuses a name that it cannot open as a file: a dangling link, a folder. */
		if (state == file_state::refused || state == file_state::missing) {
			reading.status = netplan_status::refused;
			reading.stop_file = static_cast<int>(i);
			snprintf(reading.stop_reason, sizeof(reading.stop_reason), "it cannot be read as a file");
			break;
		}
		if (state != file_state::read)
			continue;
		(void)read_netplan_lines(&reading, static_cast<int>(i), &source);
		note_read_error(files.items[i], &lines);
		if (lines.error != 0 && reading.status == netplan_status::read) {
			reading.status = netplan_status::undecided;
			reading.stop_file = static_cast<int>(i);
			snprintf(reading.stop_reason, sizeof(reading.stop_reason), "%s", strerror(lines.error));
		}
		free(lines.buffer);
		close(lines.fd);
	}
	if (reading.status == netplan_status::read) {
		finish_netplan(&reading);
		if (reading.status == netplan_status::read && reading.written < reading.ids.count)
			note("netplan's files: netplan stops writing at %s (%s): what is defined after it is not made",
			    reading.ids.names[reading.written], reading.stop_reason);
	}
	if (reading.status != netplan_status::read) {
		char line[32] = "";

		refusing = reading.stop_file >= 0 ? files.items[reading.stop_file] : "netplan's files";
		if (reading.stop_line > 0)
			snprintf(line, sizeof(line), ":%zu", reading.stop_line);
		if (reading.status == netplan_status::refused)
			note("%s%s: netplan refuses the configuration (%s): it writes nothing, so nothing that netplan "
			     "declares is made", refusing, line, reading.stop_reason);
		else
			note("%s%s: cannot read the file as netplan does (%s): nothing of netplan's configuration is taken, "
			     "so an instance of an interface that netplan makes is taken for a NIC's and waits for its bound",
			    refusing, line, reading.stop_reason);
	}
	if (reading.status == netplan_status::read) {
		view->made.items = static_cast<made_interface *>(calloc(reading.ids.count + 1, sizeof(made_interface)));
		view->renames = static_cast<netplan_rename *>(calloc(reading.ids.count + 1, sizeof(netplan_rename)));
	}
	for (size_t i = 0; view->made.items != nullptr && view->renames != nullptr && i < reading.written; i++) {
		const netplan_device *d = &reading.devices[i];
		const char *path = files.items[d->file];

		netplan_renderer renderer = netplan_renderer_of(&reading, d);
		const char *kind = netplan_netdev_kind(d);

		/*
		 * netplan writes the files of a name that the kernel refuses, and a
		 * MACAddress= in the .netdev of a tunnel without Ethernet, which
		 * systemd-networkd refuses: neither is made.
		 */
		if (netplan_makes(d->type) && is_interface_name(reading.ids.names[i]) &&
		    !(renderer == netplan_renderer::networkd && d->address && kind != nullptr && !kind_has_ethernet(kind)))
			view->made.items[view->made.count++] = {strdup(reading.ids.names[i]), strdup(path),
				d->type != netplan_type::vlan && !d->address ? "macaddress:" : nullptr, 0, false, false, false, false,
				renderer == netplan_renderer::network_manager ? network_manager_unit : networkd_unit};
		else if (d->set_name != nullptr && d->match)
			view->renames[view->rename_count++] = {strdup(d->set_name),
				d->match_name != nullptr && !d->match_other ? strdup(d->match_name) : nullptr, strdup(path)};
	}
	free_netplan_reading(&reading);
	free_string_list(&files);
}

static void
free_netplan_view(netplan_view *view)
{
	free_made_list(&view->made);
	for (size_t i = 0; i < view->rename_count; i++) {
		free(view->renames[i].name);
		free(view->renames[i].old_name);
		free(view->renames[i].file);
	}
	free(view->renames);
	*view = {};
}

/* The whole configuration, read once, for every instance. */
struct configuration {
	made_list netdevs;
	netplan_view netplan;
	ifupdown_walk ifupdown;
	made_list keyfiles;
	char *writable[2];  /* the folders that the links of the files lead to */
	struct utsname uts;
	char *command_line;
	char machine_id[34];
	system_facts facts;  /* what a .netdev's [Match] is tested against */
};

/*
 * The folder that nodemark writes through a link: for a file, the folder
 * of the file that the link leads to; for a folder, the folder itself.
 */
static char *
link_target_folder(const char *path, bool folder)
{
	struct stat st;
	char target[PATH_MAX];
	char *resolved;
	char *copy;

	if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
		return nullptr;
	if (folder) {
		resolved = realpath(path, nullptr);
	} else {
		/* The file may not be there yet: its folder must. */
		ssize_t length = readlink(path, target, sizeof(target) - 1);

		if (length < 0)
			return nullptr;
		target[length] = '\0';
		if (target[0] != '/') {
			char relative[PATH_MAX];
			int fits;

			copy = strdup(path);
			if (copy == nullptr)
				return nullptr;
			fits = snprintf(relative, sizeof(relative), "%s/%s", dirname(copy), target) < static_cast<int>(sizeof(relative));
			free(copy);
			if (!fits)
				return nullptr;
			memcpy(target, relative, sizeof(target));
		}
		resolved = realpath(dirname(target), nullptr);
	}
	if (resolved == nullptr)
		note("%s is a link whose folder cannot be found (%s): nodemark cannot write through it", path,
		    strerror(errno));
	else if (strpbrk(resolved, " \t\n\"'\\") != nullptr)
		note("%s leads to %s, which ReadWritePaths= cannot take as it is: nodemark cannot write through it", path,
		    resolved);
	else
		return resolved;
	free(resolved);
	return nullptr;
}

/* The first line of a small file, without its newline; null where it cannot be read. */
static char *
read_first_line(const char *path, size_t limit)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	auto text = static_cast<char *>(malloc(limit + 1));
	ssize_t length = -1;

	if (fd >= 0 && text != nullptr)
		length = read(fd, text, limit);
	if (fd >= 0)
		close(fd);
	if (length < 0) {
		free(text);
		return nullptr;
	}
	text[length] = '\0';
	text[strcspn(text, "\n")] = '\0';
	return text;
}

/*
 * What networkd will test a .netdev's [Match] against, as systemd has set
 * it up before running the generators: the kernel's command line (in a
 * container networkd reads its PID 1's instead, which is left undecided),
 * uname's machine and release, the host name (a name that the kernel has
 * not been given, systemd's fallback, is left undecided) and the machine
 * ID.
 */
static void
read_facts(configuration *config)
{
	static constexpr size_t command_line_limit = 65536;
	char *machine_id;

	if (access("/run/systemd/container", F_OK) != 0)
		config->command_line = read_first_line("/proc/cmdline", command_line_limit);
	config->facts.command_line = config->command_line;
	if (uname(&config->uts) == 0) {
		config->facts.machine = config->uts.machine;
		config->facts.release = config->uts.release;
		if (config->uts.nodename[0] != '\0' && strcmp(config->uts.nodename, "(none)") != 0)
			config->facts.host_name = config->uts.nodename;
	}
	if ((machine_id = read_first_line("/etc/machine-id", sizeof(config->machine_id) - 1)) != nullptr) {
		snprintf(config->machine_id, sizeof(config->machine_id), "%s", machine_id);
		config->facts.machine_id = config->machine_id;
		free(machine_id);
	}
}

static void
read_configuration(configuration *config)
{
	char folder[sizeof(service_path)];

	read_facts(config);
	read_netdevs(&config->netdevs, &config->facts);
	read_netplan(&config->netplan);
	read_interfaces_file(&config->ifupdown, interfaces_path);
	read_keyfiles(&config->keyfiles);
	memcpy(folder, service_path, sizeof(folder));
	config->writable[0] = link_target_folder(hostname_path, false);
	config->writable[1] = link_target_folder(dirname(folder), true);
}

/* What makes an instance's interface, from which file, counted from which unit. */
struct making {
	const char *file;       /* null: a driver's interface */
	const char *unit;
	const char *missing;    /* the setting that would fix its address, or null */
	bool not_at_boot;       /* ifupdown: nothing brings it up at boot; NetworkManager: autoconnect=false */
	unsigned undecided;     /* networkd: the keys of its [Match] section that cannot be told now */
	const char *with;       /* ifupdown: the raw device whose ifup@.service brings it up, or null */
	bool address_late;      /* NetworkManager: missing is set only when the device is activated */
};

/*
 * The raw device with which ifup@.service brings up a VLAN of a dotted
 * name: ifup --allow=hotplug brings up, with the device, the VLANs of the
 * same class.  The device must have a stanza of that class, and be one that
 * the kernel reports at boot: a NIC, or a device that networking.service
 * makes.  Null where there is none.
 */
static const iface_record *
hotplug_parent(const ifupdown_table *table, const iface_record *own)
{
	const char *dot = strchr(own->name, '.');
	char parent_name[256];
	const iface_record *parent;

	if (!own->hotplug || !own->stanza || dot == nullptr || dot == own->name ||
	    static_cast<size_t>(dot - own->name) >= sizeof(parent_name))
		return nullptr;
	memcpy(parent_name, own->name, static_cast<size_t>(dot - own->name));
	parent_name[dot - own->name] = '\0';
	parent = find_iface(table, parent_name);
	if (parent == nullptr || !parent->hotplug || !parent->stanza)
		return nullptr;
	if (!parent->boot && (parent->options.made_file >= 0 || parent->rename_file >= 0))
		return nullptr;
	return parent;
}

/*
 * Whether ifup -a, which networking.service runs, brings interface up as
 * the device below an interface of a dotted name that it brings up: ifup
 * brings up the name before the first dot first, whatever its class.
 */
static bool
below_boot_vlan(const ifupdown_table *table, const char *interface)
{
	size_t length = strlen(interface);

	for (size_t i = 0; i < table->count; i++) {
		const iface_record *r = &table->records[i];
		const char *dot = strchr(r->name, '.');

		if (r->boot && r->stanza && dot != nullptr && static_cast<size_t>(dot - r->name) == length &&
		    strncmp(r->name, interface, length) == 0)
			return true;
	}
	return false;
}

/*
 * ifupdown's view of interface, each stanza with the options of the
 * template that it inherits (iface ... inherits TEMPLATE), copied as
 * ifupdown copies them.
 */
static making
ifupdown_making(const ifupdown_walk *walk, const char *interface)
{
	const iface_record *own = walk->refused ? nullptr : find_iface(&walk->table, interface);
	const iface_record *parent;
	making m = {};

	if (own != nullptr && own->options.made_file >= 0) {
		made_kind kind = own->options.kind;
		bool address = own->options.address || (own->options.hwaddresses == 1 && !own->options.random);

		m = {walk->files.names[own->options.made_file], ifupdown_unit,
			(kind == made_kind::bridge || kind == made_kind::bond) && !address ? "hwaddress" : nullptr,
			!own->boot, 0, nullptr, false};
		if (!own->boot && below_boot_vlan(&walk->table, own->name))
			m.not_at_boot = false;
		else if (!own->boot && (parent = hotplug_parent(&walk->table, own)) != nullptr) {
			m.not_at_boot = false;
			m.with = parent->name;
		}
		return m;
	}
	/* Renamed by ifupdown: a driver's interface with its own address. */
	if (own != nullptr && own->rename_file >= 0)
		return {walk->files.names[own->rename_file], ifupdown_unit, nullptr, false, 0, nullptr, false};
	return m;
}

/* host_known: whether the board keeps the name that it has now until networkd starts. */
static making
making_of(const configuration *config, const char *interface, bool host_known)
{
	const made_interface *made = find_made(&config->netdevs, interface, host_known);
	making m;

	if (made != nullptr)
		return {made->file, networkd_unit, made->missing, false,
			made->undecided | (made->by_host && !host_known ? 1u << match_host : 0), nullptr, false};
	/* netplan's own .netdev files are in /run, after those of the same interface that were written by hand. */
	if ((made = find_made(&config->netplan.made, interface, host_known)) != nullptr)
		return {made->file, made->unit, made->missing, false, 0, nullptr, false};
	if ((m = ifupdown_making(&config->ifupdown, interface)).file != nullptr)
		return m;
	if ((made = find_made(&config->keyfiles, interface, host_known)) != nullptr)
		return {made->file, network_manager_unit, made->missing, made->manual, 0, nullptr, made->address_late};
	return {};
}

static void
note_making(const making *m, const char *interface, const char *instance)
{
	note("%s is made by the network configuration (%s), so nodemark@%s.service names the board only once the "
	     "network has started", interface, m->file, instance);
	if (m->undecided != 0) {
		char keys[100] = "";

		for (int k = 0; k < match_key_count; k++) {
			if (m->undecided & (1u << k))
				snprintf(keys + strlen(keys), sizeof(keys) - strlen(keys), "%s%s=", keys[0] ? ", " : "",
				    match_keys[k]);
		}
		note("%s makes %s only where its [Match] section matches: nodemark@%s.service waits for %s all the same, "
		     "which it may do whether or not the file makes %s (%s cannot be told before systemd-networkd "
		     "starts%s)", m->file, interface, instance, m->unit, interface, keys,
		    m->undecided & (1u << match_host) ? "; an instance that runs before the network may rename the "
		    "board first" : "");
	}
	if (m->not_at_boot && m->unit == network_manager_unit)
		note("%s is not brought up at boot: %s has autoconnect=false, so nodemark@%s.service fails once its bound "
		     "has passed after NetworkManager.service, unless something else brings it up", interface, m->file,
		    instance);
	else if (m->not_at_boot)
		note("%s is not brought up at boot: no auto or allow-auto line names it (an allow-hotplug line waits for "
		     "a device that only ifupdown makes), so nodemark@%s.service fails once its bound has passed after "
		     "networking.service, unless something else brings it up", interface, instance);
	if (m->with != nullptr)
		note("%s is not brought up by networking.service: it is brought up with %s by %s (allow-hotplug), which "
		     "nodemark@%s.service waits for instead", interface, m->with, m->unit, instance);
	if (m->missing != nullptr && m->address_late)
		note("%s has no fixed address at start: NetworkManager sets its %s (%s) only when it activates the veth, "
		     "once its peer is up, so the board's name may not be its serial", interface, m->missing, m->file);
	else if (m->missing != nullptr)
		note("%s has no %s in %s: its address will not be its port's, so the board's name will not be its serial; "
		     "set %s to the address of the board's NIC", interface, m->missing, m->file, m->missing);
}

/*
 * An interface that netplan's set-name gives an ethernet is a NIC's,
 * renamed by udev as it appears, before the network; one that a match:
 * name: of a renamed ethernet takes is renamed away, so that it never
 * appears under that name.
 */
static void
note_rename(const netplan_view *view, const char *interface, const char *instance)
{
	for (size_t i = 0; i < view->rename_count; i++) {
		const netplan_rename *rename = &view->renames[i];

		if (strcmp(rename->name, interface) == 0) {
			note("%s is the name that %s gives an ethernet (set-name), which udev renames as it appears: "
			     "nodemark@%s.service runs before the network, as for any NIC", interface, rename->file, instance);
			return;
		}
	}
	for (size_t i = 0; i < view->rename_count; i++) {
		const netplan_rename *rename = &view->renames[i];

		if (rename->old_name != nullptr && fnmatch(rename->old_name, interface, 0) == 0) {
			note("%s is renamed to %s by udev as it appears (set-name in %s), so nodemark@%s.service waits for "
			     "its bound and fails: enable nodemark@%s.service instead", interface, rename->name, rename->file,
			    instance, rename->name);
			return;
		}
	}
}

/* The drop-ins of one instance, made in memory and written at the end. */
struct instance_plan {
	const char *instance;
	const char *after;  /* the unit that makes its interface, or null */
	const char *file;   /* the file that makes it, or null */
	char *own_after;    /* after, where it is made for this instance */
};

/*
 * ifup@NAME.service for an interface, its name escaped as the udev helper
 * of ifupdown escapes it (systemd-escape --template); null when memory ran
 * out.
 */
static char *
ifup_unit(const char *interface)
{
	static constexpr char prefix[] = "ifup@";
	auto unit = static_cast<char *>(malloc(sizeof(prefix) + 4 * strlen(interface) + sizeof(service_suffix)));
	char *out;

	if (unit == nullptr)
		return nullptr;
	memcpy(unit, prefix, sizeof(prefix) - 1);
	out = unit + sizeof(prefix) - 1;
	for (const char *c = interface; *c != '\0'; c++) {
		if (*c == '/')
			*out++ = '-';
		else if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == ':' ||
		    *c == '_' || (*c == '.' && c != interface))
			*out++ = *c;
		else
			out += sprintf(out, "\\x%02x", static_cast<unsigned char>(*c));
	}
	memcpy(out, service_suffix, sizeof(service_suffix));
	return unit;
}

static bool
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	size_t length = strlen(text);
	bool ok = fd >= 0 && write(fd, text, length) == static_cast<ssize_t>(length);

	if (fd >= 0 && close(fd) != 0)
		ok = false;
	if (!ok)
		report_system_error("cannot write %s", path);
	return ok;
}

static bool
make_folder(char *path, size_t size, const char *normal_dir, const char *format, const char *instance)
{
	snprintf(path, size, "%s/", normal_dir);
	snprintf(path + strlen(path), size - strlen(path), format, instance);
	if (mkdir(path, 0755) != 0 && errno != EEXIST) {
		report_system_error("cannot make %s", path);
		return false;
	}
	return true;
}

/*
 * A drop-in's first lines, as systemd's own generators begin theirs: who
 * wrote it, and what decided its ordering, each name escaped so that it
 * stays on its line.
 */
static size_t
drop_in_header(char *text, size_t size, const instance_plan *plan)
{
	char interface[256];
	char shown_interface[sizeof(interface) * 4];
	char shown_file[PATH_MAX * 4];

	interface_of(plan->instance, interface, sizeof(interface));
	printable(interface, shown_interface, sizeof(shown_interface));
	if (plan->file != nullptr)
		return static_cast<size_t>(snprintf(text, size, "# Automatically generated by nodemark-generator\n"
		    "# %s is made by %s: after %s\n\n", shown_interface, printable(plan->file, shown_file,
		    sizeof(shown_file)), plan->after));
	return static_cast<size_t>(snprintf(text, size, "# Automatically generated by nodemark-generator\n"
	    "# %s is made by no file of the network configuration: a NIC's, before the network\n\n", shown_interface));
}

static bool
write_drop_ins(const char *normal_dir, const instance_plan *plan, const char *previous, char *const *writable)
{
	char path[PATH_MAX];
	char text[PATH_MAX * 8];
	size_t length;
	bool ok = true;

	if (make_folder(path, sizeof(path), normal_dir, "sys-subsystem-net-devices-%s.device.d", plan->instance)) {
		length = drop_in_header(text, sizeof(text), plan);
		snprintf(text + length, sizeof(text) - length,
		    "[Unit]\nAfter=systemd-udev-trigger.service%s%s\nJobRunningTimeoutSec=%d\n",
		    plan->after ? " " : "", plan->after ? plan->after : "", nodemark_device_timeout);
		strncat(path, "/50-nodemark.conf", sizeof(path) - strlen(path) - 1);
		ok = write_file(path, text);
	} else {
		ok = false;
	}
	if (!make_folder(path, sizeof(path), normal_dir, "nodemark@%s.service.d", plan->instance))
		return false;
	length = drop_in_header(text, sizeof(text), plan);
	if (plan->after != nullptr)
		length += static_cast<size_t>(snprintf(text + length, sizeof(text) - length, "[Unit]\nAfter=%s\n",
		    plan->after));
	else
		length += static_cast<size_t>(snprintf(text + length, sizeof(text) - length,
		    "[Unit]\nWants=network-pre.target\nBefore=network-pre.target dhcpcd.service\n"));
	if (previous != nullptr)
		length += static_cast<size_t>(snprintf(text + length, sizeof(text) - length,
		    "After=nodemark@%s.service\n", previous));
	if (writable[0] != nullptr || writable[1] != nullptr) {
		length += static_cast<size_t>(snprintf(text + length, sizeof(text) - length, "\n[Service]\n"));
		for (int i = 0; i < 2; i++) {
			if (writable[i] != nullptr && length < sizeof(text))
				length += static_cast<size_t>(snprintf(text + length, sizeof(text) - length,
				    "ReadWritePaths=%s\n", writable[i]));
		}
	}
	strncat(path, "/50-nodemark.conf", sizeof(path) - strlen(path) - 1);
	return write_file(path, text) && ok;
}

static void
free_configuration(configuration *config)
{
	free_made_list(&config->netdevs);
	free_netplan_view(&config->netplan);
	free_made_list(&config->keyfiles);
	free_ifupdown_walk(&config->ifupdown);
	free(config->writable[0]);
	free(config->writable[1]);
	free(config->command_line);
}

int
main(int argc, char *argv[])
{
	string_list instances = {};
	configuration config = {};
	instance_plan *plans;
	char interface[256];
	size_t physical = 0;
	size_t made;
	int status = 0;
	bool host_known = true;

	if (argc < 2) {
		fputs("usage: nodemark-generator NORMAL-DIR [EARLY-DIR LATE-DIR]\n", stderr);
		return 1;
	}
	enabled_instances(&instances);
	if (instances.count == 0)
		return 0;
	read_configuration(&config);

	/* The instances of a driver's interfaces first, then the made ones. */
	plans = static_cast<instance_plan *>(calloc(instances.count, sizeof(instance_plan)));
	if (plans == nullptr) {
		report_system_error("cannot plan %zu instances", instances.count);
		return 1;
	}
	/*
	 * The board keeps its name until networkd starts unless an instance
	 * runs before the network: that of an interface that no file makes, or
	 * may not make.
	 */
	for (size_t i = 0; i < instances.count; i++) {
		interface_of(instances.items[i], interface, sizeof(interface));
		host_known = host_known && making_of(&config, interface, false).file != nullptr;
	}
	made = instances.count;
	for (size_t i = 0; i < instances.count; i++) {
		making m;

		interface_of(instances.items[i], interface, sizeof(interface));
		m = making_of(&config, interface, host_known);
		if (m.file != nullptr) {
			char *own = m.with != nullptr ? ifup_unit(m.with) : nullptr;

			if (own != nullptr)
				m.unit = own;
			note_making(&m, interface, instances.items[i]);
			plans[--made] = {instances.items[i], m.unit, m.file, own};
		} else {
			note_rename(&config.netplan, interface, instances.items[i]);
			plans[physical++] = {instances.items[i], nullptr, nullptr, nullptr};
		}
	}
	/* The made ones were filled from the end: their names' order is the reverse. */
	for (size_t i = made, j = instances.count - 1; i < j; i++, j--) {
		instance_plan swap = plans[i];

		plans[i] = plans[j];
		plans[j] = swap;
	}
	for (size_t i = 0; i < instances.count; i++) {
		if (!write_drop_ins(argv[1], &plans[i], i > 0 ? plans[i - 1].instance : nullptr, config.writable))
			status = 1;
	}
	for (size_t i = 0; i < instances.count; i++)
		free(plans[i].own_after);
	free(plans);
	free_configuration(&config);
	free_string_list(&instances);
	if (kmsg_fd >= 0)
		close(kmsg_fd);
	return status;
}
