"""What qlark-info prints, byte for byte, shared by its tests: the usage
text, the example board's report, and a model of every output for any pair
of EEPROM images."""

import struct

USAGE = (b"Usage: qlark_info [opts]\n\nOptions:\n"
         b"   -r, --revision          print revision only (eg. 'r4')\n"
         b"   -f, --formatted         pretty-print the board model\n")

# The report of the board that board.py lays out by default, written out in
# full once, so that the model below is anchored to literal bytes.
REPORT = (b"    Model: QLK256R512F-R4\n"
          b" Revision: 4\n"
          b"      RAM: 256MiB\n"
          b"    Flash: 512MiB\n"
          b" Protocol: 1\n"
          b"Tested on: Tue Mar  5 14:07:12 2019\n"
          b"\n"
          b"      MAC: 02:00:00:12:34:56\n"
          b"     UUID: 4A:7C:1E:90:D2:3B:48:F1:9E:05:6D:C8:21:B7:E3:5A\n"
          b"   Serial: 123456\n")

NOT_TESTED = b"Not tested. Unknown revision.\n"
MODES = ([], ["-f"], ["-r"])
# RAM and flash in MiB of each revision that has a model.
MODELS = {0: (512, 512), 1: (512, 512), 2: (128, 128), 3: (128, 128), 4: (256, 512)}
REFUSED = (0x0302, 0xFFFF)
INT_MAX = 2**31 - 1
# A 32-bit board's C library has 64-bit time functions from this version on;
# older ones convert only the times that fit a 32-bit time_t.
TIME64_SINCE = (2, 34)
DAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

# (device image, offset, length) of each field, in the order they are read.
READS = (("identity", 154, 6), ("identity", 128, 16), ("programmed", 0, 2),
         ("programmed", 2, 2), ("programmed", 4, 8))


def civil_from_days(days):
    """Proleptic Gregorian date of a day count from 1970-01-01."""
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = yoe + era * 400 + (1 if month <= 2 else 0)
    return year, month, day


def has_time64(libc_version):
    """libc_version: that of a 32-bit board's C library, such as "2.31", or
    None for a native run, whose time_t is 64 bits wide."""
    return libc_version is None or tuple(int(n) for n in libc_version.split(".")) >= TIME64_SINCE


def tested_on_text(seconds, time64=True):
    """The date in UTC as ctime writes it, or the count of seconds where the
    C library cannot convert the time: beyond a 32-bit time_t without
    time64, or where its broken-down time cannot hold the year."""
    days, rest = divmod(seconds, 86400)
    year, month, day = civil_from_days(days)
    if not time64 and not -2**31 <= seconds <= INT_MAX:
        return b"%d\n" % seconds
    if not -2**31 <= year - 1900 <= INT_MAX - 1900:
        return b"%d\n" % seconds
    return b"%s %s%3d %02d:%02d:%02d %d\n" % (
        DAYS[(days + 4) % 7].encode(), MONTHS[month - 1].encode(), day,
        rest // 3600, rest // 60 % 60, rest % 60, year)


def hex_bytes(data):
    return b":".join(b"%02X" % b for b in data)


def revision_line(revision):
    return b"r%d\n" % revision


def summary(revision):
    model = MODELS.get(revision)
    if model is None:
        return b"Model: r%d, RAM unknown, Flash unknown\n" % revision
    return b"Model: r%d, RAM %dMiB, Flash %dMiB\n" % (revision, model[0], model[1])


def report(revision, protocol, tested_on, mac, uuid, time64=True):
    """The ten lines of the full report; tested_on in seconds, in UTC."""
    model = MODELS.get(revision)
    if model is None:
        head = b"    Model: unknown\n Revision: %d\n      RAM: unknown\n    Flash: unknown\n" % revision
    else:
        head = (b"    Model: QLK%dR%dF-R%d\n Revision: %d\n      RAM: %dMiB\n    Flash: %dMiB\n"
                % (model[0], model[1], revision, revision, model[0], model[1]))
    return (head + b" Protocol: %d\nTested on: " % protocol + tested_on_text(tested_on, time64)
            + b"\n      MAC: " + hex_bytes(mac) + b"\n     UUID: " + hex_bytes(uuid)
            + b"\n   Serial: " + b"".join(b"%02X" % b for b in mac[3:]) + b"\n")


def expected(programmed, identity, mode, time64=True):
    """(status, stdout, stderr) that qlark-info must give for these images."""
    images = {"programmed": programmed, "identity": identity}
    for device, offset, length in READS:
        got = max(0, min(length, len(images[device]) - offset))
        if got != length:
            return 1, b"", b"error: wrong number of bytes, expected %d, read %d\n" % (length, got)
    protocol, revision, tested_on = struct.unpack("<HHq", programmed[:12])
    if revision in REFUSED:
        return 1, b"", NOT_TESTED
    if mode == ["-r"]:
        return 0, revision_line(revision), b""
    if mode == ["-f"]:
        return 0, summary(revision), b""
    return 0, report(revision, protocol, tested_on, identity[154:160], identity[128:144], time64), b""
