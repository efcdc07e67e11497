#include "error_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

/* detail: the text after the colon, or null for the system's. */
static void
write_report(const char *detail, const char *format, va_list ap)
{
	/* Writing the message may itself disturb errno. */
	int saved_errno = errno;

	fputs("error: ", stderr);
	vfprintf(stderr, format, ap);
	if (detail != nullptr) {
		fprintf(stderr, ": %s\n", detail);
		return;
	}
	fputs(": ", stderr);
	errno = saved_errno;
	perror("");
}

void
report_system_error(const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	write_report(nullptr, format, ap);
	va_end(ap);
}

void
report_read_error(const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	write_report(errno == 0 ? "unexpected end of file" : nullptr, format, ap);
	va_end(ap);
}

void
report_error(const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	fputs("error: ", stderr);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

/*
 * A write that failed on the way leaves the stream's error flag, and a full
 * disk often shows only at the final flush.  Standard output is flushed, not
 * closed: a run that wrote nothing to it must not fail because it is closed.
 */
int
flush_stdout(void)
{
	bool failed = ferror(stdout) != 0;
	int saved_errno = errno;

	if (fflush(stdout) != 0) {
		failed = true;
		saved_errno = errno;
	}
	if (!failed)
		return 0;
	errno = saved_errno;
	report_system_error("cannot write standard output");
	return 1;
}
