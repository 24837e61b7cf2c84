#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// Display texts shared by the engine and the frame. UTF-8, reentrant, no state.

// "%.2f Bytes" .. "%.2f EB": the unit changes at each power of 1024.
std::string FormatByteSize(int64_t bytes);
// "%d Seconds" below a minute, then "%.1f Minutes", "%.1f Hours", "%.1f Days".
std::string FormatDuration(int64_t seconds);
// The local time as "%Y-%m-%d %H-%M-%S"; "" when the conversion fails.
std::string FormatNowText();
std::string FormatLocalTimeText(std::time_t when);
// A fixed-size text field: the bytes up to the first NUL (at most byteCount),
// as UTF-8. Bytes that are not valid UTF-8 are read as Latin-1.
std::string AnsiToString(const char* text, int byteCount);
// A text from a disk or a task file made into one safe file or folder name:
// "/", "\" and control characters become "_", runs of dots longer than one
// become "_", and an empty result is "_".
std::string SafePathComponent(const std::string& text);
// Why an output could not be written and how far it came, for a line after its
// path: "<the system's text for error>; nothing written" or "<text> after N bytes
// written; the partial file removed". error 0: "write error".
std::string WriteFailureText(int error, int64_t written);
// UTF-8 to UTF-16LE bytes; invalid bytes become U+FFFD.
std::string Utf8ToUtf16Le(const std::string& text);
