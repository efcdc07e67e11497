/*
 * The files that nodemark reads and writes below /sys and /etc.  Its tests
 * read the paths from here too.
 */
#ifndef NODEMARK_FILES_H
#define NODEMARK_FILES_H

/* Filled with the interface name. */
constexpr char address_path_format[] = "/sys/class/net/%s/address";
constexpr char hostname_path[] = "/etc/hostname";
constexpr char service_path[] = "/etc/avahi/services/qlark-discover.service";

#endif
