/*
 * Reading fields of the board EEPROM.  Every routine returns 0 on success and
 * 1 after writing exactly one message to standard error; none ends the process.
 */
#ifndef BOARD_EEPROM_H
#define BOARD_EEPROM_H

#include <cstdint>
#include <sys/types.h>

int board_eeprom_read(int address, off_t offset, ssize_t length, void *destination);

int board_eeprom_read_mac(uint8_t mac[6]);
int board_eeprom_read_uuid(uint8_t uuid[16]);
int board_eeprom_read_protocol(uint16_t *protocol);
int board_eeprom_read_revision(uint16_t *revision);
int board_eeprom_read_tested_on(int64_t *tested_on);

#endif
