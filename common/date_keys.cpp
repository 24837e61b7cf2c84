/*
 * Turns the packed date number in a key's low 32 bits into year-month-day text.
 */
#include "common/date_keys.h"

#include <cstdio>

std::string FormatDateKey(uint64_t key) {
    const uint32_t low = uint32_t(key);
    if (low == 0) return "Date";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", low >> 14, (low >> 10) & 15u, (low >> 5) & 31u);
    return buf;
}
