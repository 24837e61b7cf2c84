/*
 * Turns numbers, times, raw byte fields and file-name texts into UTF-8 text for display or for
 * paths. Every function stands alone and keeps no state. The UTF-8 helpers apply one strict
 * validity rule: no overlong forms, no surrogates and nothing above U+10FFFF.
 */
#include "common/text_utils.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

std::string FormatByteSize(int64_t bytes) {
    const double x = double(bytes);
    int n = 0;
    // n counts divisions by 1024 until the value drops below 1, so it is one more than the power
    // used. 500 gives n 1 ("Bytes"), 1024 gives n 2 and "1.00 KB", and 1536 gives "1.50 KB". Zero
    // and negative sizes keep n at 0.
    if (x >= 1) {
        double copy = x;
        while (copy >= 1) {
            copy /= 1024;
            ++n;
        }
    }
    // Slot 0 (zero or negative input) and slot 1 (1 to 1023 bytes) both read "Bytes".
    static const char* const kUnits[8] = {"Bytes", "Bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (n > 7) return {};
    double scaled = x;
    // Divides n - 1 times to match the unit slot: 1048576 has n 3, is divided twice and gives
    // "1.00 MB".
    for (int i = 1; i < n; ++i) scaled /= 1024;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %s", scaled, kUnits[n]);
    return buf;
}

std::string WriteFailureText(int error, int64_t written) {
    std::string text = error != 0 ? std::strerror(error) : "write error";
    // A count of zero and a negative count both report that nothing was written.
    if (written <= 0) return text + "; nothing written";
    char count[80];
    std::snprintf(count, sizeof count, " after %" PRId64 " bytes written; the partial file removed", written);
    return text + count;
}

std::string FormatDuration(int64_t seconds) {
    char buf[64];
    // Seconds print as a whole number and the larger units as the exact quotient to one decimal:
    // 90 gives "1.5 Minutes" and 5400 gives "1.5 Hours". Negative values take the seconds branch.
    if (seconds < 60)
        std::snprintf(buf, sizeof buf, "%" PRId64 " Seconds", seconds);
    else if (seconds < 3600)
        std::snprintf(buf, sizeof buf, "%.1f Minutes", double(seconds) / 60);
    else if (seconds < 86400)
        std::snprintf(buf, sizeof buf, "%.1f Hours", double(seconds) / 3600);
    else
        std::snprintf(buf, sizeof buf, "%.1f Days", double(seconds) / 86400);
    return buf;
}

std::string FormatLocalTimeText(std::time_t when) {
    std::tm tm{};
    // localtime_r fills this call's own tm, which keeps the function reentrant. A time it cannot
    // convert gives an empty text.
    if (!localtime_r(&when, &tm)) return {};
    char buf[128];
    // strftime returns 0 when the text does not fit, which also gives an empty text.
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
    return n == 0 ? std::string() : std::string(buf, n);
}

std::string FormatNowText() { return FormatLocalTimeText(std::time(nullptr)); }

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes C0, C1 and F5 to FF, and bare continuation bytes, fall to the final else. cp
    // collects the payload bits of the lead byte.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, which is
    // below 0x800, and ED A0 80 decodes to D800; both give 0.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

}  // namespace

std::string AnsiToString(const char* text, int byteCount) {
    if (text == nullptr || byteCount <= 0) return {};
    // The field may have no NUL, so strnlen stops at byteCount.
    const size_t n = strnlen(text, size_t(byteCount));
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    bool utf8 = true;
    // One invalid sequence anywhere makes the whole field Latin-1, so valid and converted bytes
    // are never mixed.
    for (size_t i = 0; i < n;) {
        size_t len = Utf8SequenceLength(p + i, n - i);
        if (len == 0) {
            utf8 = false;
            break;
        }
        i += len;
    }
    if (utf8) return std::string(text, n);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            out.push_back(char(p[i]));
        } else {
            // Latin-1 byte b becomes U+00b in two bytes: 0xE9 gives C3 A9. Reserving n * 2 covers
            // a field in which every byte is high.
            out.push_back(char(0xC0 | (p[i] >> 6)));
            out.push_back(char(0x80 | (p[i] & 0x3F)));
        }
    }
    return out;
}

std::string SafePathComponent(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            size_t j = i;
            while (j < text.size() && text[j] == '.') ++j;
            // A run of two or more dots becomes as many underscores, and the index skips past it,
            // so "../x" becomes "___x". A single dot, as in "a.b", is kept.
            if (j - i > 1) {
                out.append(j - i, '_');
                i = j - 1;
                continue;
            }
            out.push_back('.');
        } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
            out.push_back('_');
        } else {
            out.push_back(char(c));
        }
    }
    // A lone "." would name the current folder, so it becomes "_" just like an empty input.
    if (out.empty() || out == ".") return "_";
    return out;
}

std::string Utf8ToUtf16Le(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&](uint32_t u) {
        out.push_back(char(u & 0xFF));
        out.push_back(char((u >> 8) & 0xFF));
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // Each position starts as U+FFFD with a length of 1. A bad lead byte or continuation byte
        // therefore uses up only its first byte, and the next byte is tried afresh.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // need is the length that the lead byte implies, or 0 for a byte that cannot lead. A
            // sequence cut off by the end of the text keeps U+FFFD.
            size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (need && i + need <= n) {
                uint32_t v = need == 2 ? (c & 0x1Fu) : need == 3 ? (c & 0x0Fu) : (c & 0x07u);
                bool ok = true;
                for (size_t k = 1; k < need && ok; ++k) {
                    ok = (p[i + k] & 0xC0) == 0x80;
                    v = (v << 6) | (p[i + k] & 0x3Fu);
                }
                const uint32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                // Uses the same limits as Utf8SequenceLength: the minimum for each length refuses
                // overlong forms, and surrogates are refused as well.
                if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        // A code point above U+FFFF goes out as a surrogate pair. For U+1F600, subtracting 0x10000
        // leaves 0xF600, which gives D83D and then DE00, each written low byte first.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}
