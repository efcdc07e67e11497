/*
 * nodemark: name the board after its MAC address and announce it through
 * Avahi.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address_line.h"
#include "board_eeprom_layout.h"
#include "error_report.h"
#include "nodemark_files.h"

static constexpr char usage_text[] =
	"Usage: nodemark [opts]\n"
	"\n"
	"Options:\n"
	"   -i, --iface IFACE       interface to read MAC address from (default: \"eth0\")\n"
	"   -p, --prefix PREFIX     prefix to use in hostname (default: \"Quenlark\")";

static constexpr option long_options[] = {
	{"iface", required_argument, nullptr, 'i'},
	{"prefix", required_argument, nullptr, 'p'},
	{"help", no_argument, nullptr, 'h'},
	{nullptr, 0, nullptr, 0},
};

static constexpr size_t max_prefix_length = 24;

struct settings {
	const char *iface;
	const char *prefix;
};

/* Outcome of parsing: go on, or end the run with this status. */
static constexpr int keep_going = -1;

/* The copies are never freed: they are needed until the process ends. */
static int
copy_argument(const char **to, const char *argument)
{
	char *copy = strdup(argument);

	if (copy == nullptr) {
		report_system_error("cannot copy argument '%s'", argument);
		return 2;
	}
	*to = copy;
	return 0;
}

static int
parse_options(int argc, char *argv[], settings *s)
{
	int ch;

	while ((ch = getopt_long(argc, argv, "i:p:h", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'i':
			if (copy_argument(&s->iface, optarg) != 0)
				return 2;
			break;
		case 'p':
			if (strlen(optarg) > max_prefix_length) {
				fputs("specified prefix too long (max 24 chars)\n", stderr);
				return 2;
			}
			if (copy_argument(&s->prefix, optarg) != 0)
				return 2;
			break;
		default:
			puts(usage_text);
			return 1;
		}
	}
	return keep_going;
}

/* The kernel's limit, IFNAMSIZ less the terminating NUL. */
static constexpr size_t max_iface_length = 15;

/* The name becomes a path component below /sys/class/net. */
static bool
is_valid_iface(const char *iface)
{
	size_t length = strnlen(iface, max_iface_length + 1);

	return length > 0 && length <= max_iface_length && strcmp(iface, ".") != 0 &&
	    strcmp(iface, "..") != 0 && strchr(iface, '/') == nullptr;
}

static int
read_address(char *path, size_t path_size, const char *iface, char (&line)[address_line_size])
{
	FILE *f;
	address_line_status got;

	snprintf(path, path_size, address_path_format, iface);
	f = fopen(path, "rb");
	if (f == nullptr) {
		report_system_error("cannot open %s", path);
		return 2;
	}
	got = read_address_line(f, line);
	if (got == address_line_status::unreadable)
		report_read_error("cannot read from %s", path);
	fclose(f);
	if (got == address_line_status::malformed)
		report_error("no six-octet MAC address in %s\n", path);
	return got == address_line_status::ok ? 0 : 2;
}

static int
read_exact(int fd, uint16_t *value)
{
	errno = 0;
	if (read(fd, value, sizeof(*value)) != static_cast<ssize_t>(sizeof(*value)))
		return 1;
	*value = le16toh(*value);
	return 0;
}

/* A sequential read of the first two fields of the programmed area. */
static int
read_revision(char *path, size_t path_size, uint16_t *revision)
{
	static_assert(board_eeprom::protocol_field.offset == 0 &&
		      board_eeprom::revision_field.offset == sizeof(uint16_t));
	uint16_t protocol;
	int fd;

	strncpy(path, board_eeprom::programmed_area_path, path_size - 1);
	path[path_size - 1] = '\0';
	fd = open(path, O_RDONLY);
	if (fd < 0) {
		report_system_error("cannot open %s", path);
		return 2;
	}
	if (read_exact(fd, &protocol) != 0) {
		report_read_error("cannot read protocol version from %s", path);
		close(fd);
		return 2;
	}
	if (read_exact(fd, revision) != 0) {
		report_read_error("cannot read hardware version from %s", path);
		close(fd);
		return 2;
	}
	close(fd);
	return 0;
}

static void
format_revision(uint16_t revision, char *text, size_t size)
{
	if (revision > 0xFF)
		snprintf(text, size, "%04X", revision);
	else
		snprintf(text, size, "%02X", revision);
}

/*
 * A full file system often shows only when the buffer is flushed, so the
 * close counts as one of the writes.  The file stays where it is: a read-only
 * root may keep it as a link into writable storage.
 */
static void
finish_file(FILE *f, const char *path)
{
	int write_errno = ferror(f) ? errno : 0;

	if (fclose(f) != 0 && write_errno == 0)
		write_errno = errno;
	if (write_errno != 0) {
		errno = write_errno;
		report_system_error("cannot write %s", path);
	}
}

/*
 * Neither the umask nor an older file's mode may decide who can read the
 * file, so the mode is set on the open file.  A new file is never writable
 * by others, not even before that: it is created with the mode, which the
 * umask can only narrow.  A mode that is already right is left alone: a user
 * who may write the file need not own it.  The stream gets its buffer here,
 * so stdio needs no fstat of its own; the files are written one after the
 * other.
 */
static FILE *
create_public_file(const char *path)
{
	static char buffer[BUFSIZ];
	struct stat st;
	FILE *f;
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, public_file_mode);

	if (fd < 0 || (f = fdopen(fd, "w")) == nullptr) {
		report_system_error("cannot create %s", path);
		if (fd >= 0)
			close(fd);
		return nullptr;
	}
	setvbuf(f, buffer, _IOFBF, sizeof(buffer));
	if (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != public_file_mode &&
	    fchmod(fd, public_file_mode) != 0))
		report_system_error("cannot set the mode of %s", path);
	return f;
}

static void
store_hostname(const char *hostname)
{
	FILE *f = create_public_file(hostname_path);

	if (f == nullptr)
		return;
	fputs(hostname, f);
	fputc('\n', f);
	finish_file(f, hostname_path);
}

/* Avahi puts the host name that it announces in place of %h. */
static void
write_service_record(const char *serial, const char *revision_text)
{
	FILE *f = create_public_file(service_path);

	if (f == nullptr)
		return;
	fputs("<service-group>\n", f);
	fprintf(f, "\t<name replace-wildcards=\"yes\">%%h</name>\n");
	fputs("\t<service>\n", f);
	fputs("\t\t<type>_qlark-discover._tcp</type>\n", f);
	fputs("\t\t<port>22</port>\n", f);
	fprintf(f, "\t\t<txt-record>serial=%s</txt-record>\n", serial);
	fprintf(f, "\t\t<txt-record>hwrev=%s</txt-record>\n", revision_text);
	fputs("\t</service>\n", f);
	fputs("</service-group>\n", f);
	finish_file(f, service_path);
}

int
main(int argc, char *argv[])
{
	settings s = {"eth0", "Quenlark"};
	char path[256];
	char address[address_line_size];
	char revision_text[6];
	char serial[serial_size];
	char hostname[64];
	uint16_t revision;
	int status;

	if ((status = parse_options(argc, argv, &s)) != keep_going) {
		/* Only the usage text goes there; the status stays the text's. */
		(void)flush_stdout();
		return status;
	}
	if (!is_valid_iface(s.iface)) {
		report_error("invalid interface name '%s'\n", s.iface);
		return 2;
	}
	if ((status = read_address(path, sizeof(path), s.iface, address)) != 0)
		return status;
	if ((status = read_revision(path, sizeof(path), &revision)) != 0)
		return status;

	format_revision(revision, revision_text, sizeof(revision_text));
	format_serial(address, serial);
	snprintf(hostname, sizeof(hostname), "%s-%s", s.prefix, serial);

	/* Provisioning goes on without the privilege; the files may still be writable. */
	if (sethostname(hostname, strlen(hostname)) != 0)
		report_system_error("cannot set host name");
	store_hostname(hostname);
	write_service_record(serial, revision_text);
	return 0;
}
