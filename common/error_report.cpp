#include "error_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

static void
write_report(const char *format, va_list ap)
{
	fputs("error: ", stderr);
	vfprintf(stderr, format, ap);
}

void
report_system_error(const char *format, ...)
{
	/* Writing the message may itself disturb errno. */
	int saved_errno = errno;
	va_list ap;

	va_start(ap, format);
	write_report(format, ap);
	va_end(ap);
	fputs(": ", stderr);
	errno = saved_errno;
	perror("");
}

void
report_error(const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	write_report(format, ap);
	va_end(ap);
}
