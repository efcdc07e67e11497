"""What nodemark writes, byte for byte, shared by its tests."""

HOSTNAME = "/etc/hostname"
SERVICES = "/etc/avahi/services"
SERVICE = SERVICES + "/qlark-discover.service"


def service_record(serial, revision_text):
    """The nine lines of the Avahi service file for a serial and revision text."""
    return (b"<service-group>\n"
            b"\t<name replace-wildcards=\"yes\">%h</name>\n"
            b"\t<service>\n"
            b"\t\t<type>_qlark-discover._tcp</type>\n"
            b"\t\t<port>22</port>\n"
            b"\t\t<txt-record>serial=" + serial + b"</txt-record>\n"
            b"\t\t<txt-record>hwrev=" + revision_text + b"</txt-record>\n"
            b"\t</service>\n"
            b"</service-group>\n")
