// Code-page conversion through the C library's iconv.
#pragma once

#include <string>
#include <string_view>

namespace dav::platform {

// Converts between two iconv code-page names; ok (when given) tells whether every byte converted.
// Bytes that cannot be converted are kept out of the result.
std::string ConvertCodePage(std::string_view text, const char* from, const char* to, bool* ok = nullptr);

// The "OEM" code page of stored DOS names: CP437 unless set otherwise (process-wide, guarded).
void SetOemCodePage(const std::string& name);
std::string OemCodePage();

std::string OemToUtf8(std::string_view text);
// Converts to the OEM code page; ok is false when a character has no OEM form.
std::string Utf8ToOem(std::string_view text, bool* ok = nullptr);
std::string Cp1252ToUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

} // namespace dav::platform
