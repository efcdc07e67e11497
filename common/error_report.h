/*
 * Every tool of the kit reports a failure the same way: one line on standard
 * error that begins "error: " and names what failed.
 */
#ifndef ERROR_REPORT_H
#define ERROR_REPORT_H

/* Ends the line with the system's text for the current error number. */
void report_system_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * For a read that came up short: the system's text where a system call
 * failed, and "unexpected end of file" where the file simply ended, for which
 * the error number 0 would read "Success".
 */
void report_read_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The format carries its own newline; no system text follows. */
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * Flushes standard output; returns 1 after a report when anything written
 * to it was lost, else 0.
 */
int flush_stdout(void);

#endif
