/*
 * Formats printf-style into a string, cutting output at 1023 characters.
 */
#include "media/text_format.h"

#include <cstdarg>
#include <cstdio>

std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}
