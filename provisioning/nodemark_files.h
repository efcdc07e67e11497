/*
 * The files that nodemark reads and writes below /sys and /etc.  Its tests
 * read the paths from here too.
 */
#ifndef NODEMARK_FILES_H
#define NODEMARK_FILES_H

#include <sys/types.h>

/* Filled with the interface name. */
constexpr char address_path_format[] = "/sys/class/net/%s/address";
constexpr char hostname_path[] = "/etc/hostname";
constexpr char service_path[] = "/etc/avahi/services/qlark-discover.service";
/*
 * Both files are public: everyone reads the host name, and avahi-daemon
 * reads the record as its own user.
 */
constexpr mode_t public_file_mode = 0644;

#endif
