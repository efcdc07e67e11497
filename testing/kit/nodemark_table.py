"""nodemark's black-box table: one row per case, with the fixture board, the
files in /etc before the run, and the exact bytes expected.  The virtual
board's tests take rows from here too."""

from kit.board import programmed_area
from kit.layout import PROGRAMMED_AREA
from kit.nodemark import HOSTNAME, SERVICE, USAGE, address_path, service_record

EEPROM = PROGRAMMED_AREA.encode()
ADDRESS = address_path("eth0").encode()
GOOD_ADDRESS = b"02:00:00:a1:b2:c3\n"
PREFIX_24 = "p" * 24
PREFIX_25 = "p" * 25
TOO_LONG = b"specified prefix too long (max 24 chars)\n"
BAD_ADDRESS = b"error: no six-octet MAC address in " + ADDRESS + b"\n"

OLD_HOSTNAME = b"an-older-and-much-longer-host-name\n"
OLD_SERVICE = b"<service-group>\n" + b"<!-- an older record, longer than the new one -->\n" * 20


def provisioned(hostname, serial=b"A1B2C3", revision=b"04"):
    """What a successful run leaves: the host name and both files."""
    return {"hostname": hostname, HOSTNAME: hostname.encode() + b"\n", SERVICE: service_record(serial, revision)}


UNCHANGED = None


def row(name, args, stdout=b"", stderr=b"", status=0, outcome=UNCHANGED,
        addresses=None, eeprom=programmed_area(revision=4), services_dir=True, stdout_path=None,
        umask=0o022, old_mode=0o644):
    """eeprom=None leaves the board without the device; stdout_path takes
    standard output instead of the pipe; umask is the run's, old_mode that of
    the files in /etc before it."""
    return {
        "umask": umask, "old_mode": old_mode,
        "stdout_path": stdout_path,
        "name": name, "args": args, "stdout": stdout, "stderr": stderr, "status": status,
        "outcome": outcome,
        "addresses": {"eth0": GOOD_ADDRESS} if addresses is None else addresses,
        "eeprom": eeprom,
        "services_dir": services_dir,
    }


def bad_address(name, line):
    return row("address " + name, [], stderr=BAD_ADDRESS, status=2, addresses={"eth0": line})


def bad_iface(name, iface):
    message = b"error: invalid interface name '" + iface.encode() + b"'\n"
    return row("interface name " + name, ["-i", iface], stderr=message, status=2)


END_OF_FILE = b": unexpected end of file\n"


def eeprom_short(size, field):
    message = b"error: cannot read " + field + b" from " + EEPROM + END_OF_FILE
    return row("EEPROM of %d bytes" % size, [], stderr=message, status=2,
               eeprom=programmed_area(revision=4, size=size))


# The row that other tests take too.
DEFAULT_PREFIX = row("default prefix replaces older files", [], outcome=provisioned("Quenlark-A1B2C3"))

CASES = [
    DEFAULT_PREFIX,
    row("prefix of 24 bytes", ["-p", PREFIX_24], outcome=provisioned(PREFIX_24 + "-A1B2C3")),
    row("long prefix option", ["--prefix=board"], outcome=provisioned("board-A1B2C3")),
    row("empty prefix", ["-p", ""], outcome=provisioned("-A1B2C3")),
    row("prefix of 25 bytes", ["-p", PREFIX_25], stderr=TOO_LONG, status=2),
    row("help", ["-h"], stdout=USAGE, status=1),
    row("long help", ["--help"], stdout=USAGE, status=1),
    row("help before a long prefix", ["-h", "-p", PREFIX_25], stdout=USAGE, status=1),
    row("long prefix before help", ["-p", PREFIX_25, "-h"], stderr=TOO_LONG, status=2),
    row("unknown option", ["-x"], stdout=USAGE, stderr=b"nodemark: invalid option -- 'x'\n", status=1),
    row("interface without its argument", ["-i"], stdout=USAGE,
        stderr=b"nodemark: option requires an argument -- 'i'\n", status=1),
    row("long prefix without its argument", ["--prefix"], stdout=USAGE,
        stderr=b"nodemark: option '--prefix' requires an argument\n", status=1),
    row("words that are not options", ["extra"], outcome=provisioned("Quenlark-A1B2C3")),

    row("second interface wins", ["-i", "missing", "--iface", "wlan0"],
        addresses={"wlan0": b"00:11:22:de:ad:0f\n"}, outcome=provisioned("Quenlark-DEAD0F", b"DEAD0F")),
    row("upper-case address", [], addresses={"eth0": b"02:00:00:A1:B2:C3\n"},
        outcome=provisioned("Quenlark-A1B2C3")),
    row("address without a newline", [], addresses={"eth0": b"02:00:00:a1:b2:c3"},
        outcome=provisioned("Quenlark-A1B2C3")),
    row("unknown interface", ["-i", "eth9"], status=2,
        stderr=b"error: cannot open " + address_path("eth9").encode() + b": No such file or directory\n"),
    row("empty address file", [], status=2, addresses={"eth0": b""},
        stderr=b"error: cannot read from " + ADDRESS + END_OF_FILE),
    bad_address("empty line", b"\n"),
    bad_address("too short", b"02:00:00:a1:b2\n"),
    bad_address("not hexadecimal", b"02:00:00:a1:b2:cg\n"),
    bad_address("with dashes", b"02-00-00-a1-b2-c3\n"),
    bad_address("with a NUL byte", b"02:00:00:a1:b2:c3\0\n"),
    bad_address("with a trailing space", b"02:00:00:a1:b2:c3 \n"),
    bad_address("of InfiniBand", b":".join([b"80"] * 20) + b"\n"),
    bad_address("longer than the buffer", b"02:00:00:a1:b2:c3" + b"0" * 70 + b"\n"),
    bad_iface("empty", ""),
    bad_iface("dot", "."),
    bad_iface("dot dot", ".."),
    bad_iface("with a slash", "../../bus"),
    bad_iface("of 16 bytes, over the kernel's limit", "e" * 16),
    bad_iface("far over the kernel's limit", "e" * 300),
    row("interface name of 15 bytes", ["-i", "e" * 15], status=2,
        stderr=b"error: cannot open " + address_path("e" * 15).encode() + b": No such file or directory\n"),

    row("revision 255", [], eeprom=programmed_area(revision=255),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"FF")),
    row("revision 256", [], eeprom=programmed_area(revision=256),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"0100")),
    row("revision 0x0302 is not refused", [], eeprom=programmed_area(revision=0x0302),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"0302")),
    row("revision 0xFFFF is not refused", [], eeprom=programmed_area(revision=0xFFFF),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"FFFF")),
    row("protocol version changes nothing", [], eeprom=programmed_area(revision=4, protocol=0xFFFF),
        outcome=provisioned("Quenlark-A1B2C3")),
    row("prefix leaves the service record alone", ["-p", "lab"], outcome=provisioned("lab-A1B2C3")),
    row("no EEPROM", [], status=2, eeprom=None,
        stderr=b"error: cannot open " + EEPROM + b": No such file or directory\n"),
    eeprom_short(0, b"protocol version"),
    eeprom_short(1, b"protocol version"),
    eeprom_short(2, b"hardware version"),
    eeprom_short(3, b"hardware version"),

    # Standard output carries only the usage text, and its loss changes no status.
    row("usage text to a full disk", ["-h"], stdout_path="/dev/full", status=1,
        stderr=b"error: cannot write standard output: No space left on device\n"),
    row("provisioning with standard output on a full disk", [], stdout_path="/dev/full",
        outcome=provisioned("Quenlark-A1B2C3")),

    # Avahi reads the record as its own user, whoever ran nodemark.
    row("strict umask, older files private", [], umask=0o077, old_mode=0o600,
        outcome=provisioned("Quenlark-A1B2C3")),
    row("strict umask, new files", [], umask=0o077, old_mode=None, outcome=provisioned("Quenlark-A1B2C3")),
    row("open umask, older files writable by all", [], umask=0, old_mode=0o666,
        outcome=provisioned("Quenlark-A1B2C3")),

    row("no Avahi services directory", [], services_dir=False,
        stderr=b"error: cannot create " + SERVICE.encode() + b": No such file or directory\n",
        outcome={"hostname": "Quenlark-A1B2C3", HOSTNAME: b"Quenlark-A1B2C3\n", SERVICE: None}),
]
