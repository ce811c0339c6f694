// Date, number, name and path routines shared by every component.
#pragma once

#include "davConsts.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace dav {

// ---------------------------------------------------------------- little-endian fields

inline uint16_t GetLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
    return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    PutLE16(p, static_cast<uint16_t>(v));
    PutLE16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---------------------------------------------------------------- dates

constexpr uint32_t kDosDate1980 = 2162720;           // 1 January 1980 00:01 as a DOS date/time
constexpr TDateTime kDateTime1980 = 29221.000694444; // the same as a TDateTime

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, TDateTime& out);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second);
std::string FormatDateTime(TDateTime value);            // "yyyy-mm-dd HH:MM:SS"
void AppendDateTime(std::string& out, TDateTime value); // the same, added to out

// DOS date in the high word, time in the low word; 0 reads as 1 January 1980 00:01, an invalid
// value gives that same fixed date.
TDateTime DosDateToDateTime(uint32_t value);
// Local date to DOS date/time (two-second resolution); dates before 1980 give 1 January 1980 00:01.
uint32_t DateTimeToDosDate(TDateTime value);
// A file time (seconds since the epoch) as a local DOS date/time.
uint32_t UnixTimeToDosDate(int64_t seconds);

// Seconds since 1 January 1970 UTC to a local TDateTime; 0 gives 1 January 1980 00:01.
TDateTime UnixTimeToDateTime(int64_t seconds);
// Local TDateTime to seconds since 1 January 1970 UTC.
int64_t DateTimeToUnixTime(TDateTime value);
// Reads the time zone once, so that per-entry conversions in a run need no further look-ups.
void LoadTimeZone();

// ---------------------------------------------------------------- numbers

// TAR numbers: octal digits in order, every other character passed over.
uint64_t OctalToInt(std::string_view text);
// Fills width bytes: fill byte, the octal digits right-aligned, then a blank (or NUL) in the last byte.
std::string IntToOctal(uint64_t value, size_t width, char fill = '0', bool zeroTerminate = false);

// Sums of sizes read from headers: never wrap around, whatever the headers claim.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

uint8_t CalcRatio(int64_t unpacked, int64_t packed);
uint8_t CalcPercent(int64_t total, int64_t done);

// ---------------------------------------------------------------- stored names

// General-purpose bit 11: the name is UTF-8.
constexpr uint16_t kZipFlagUtf8 = 0x0800;
// A stored ZIP name as shown: UTF-8 when flagged, OEM for DOS-hosted names, else kept when valid
// UTF-8 and read as Windows-1252 when not; every separator becomes '/'.
std::string DecodeStoredName(std::string_view stored, uint16_t versionMadeBy, uint16_t generalFlags);
// The same into name, whose buffer a caller listing many entries keeps.
void DecodeStoredName(std::string_view stored, uint16_t versionMadeBy, uint16_t generalFlags,
                      std::string& name);
// A name for writing: ASCII as is; anything else as UTF-8 with bit 11 set in flags.
std::string EncodeStoredName(std::string_view name, uint16_t& generalFlags);

// ---------------------------------------------------------------- paths ('/' separated)

std::string IncludeTrailingSlash(std::string_view path);
std::string ExcludeTrailingSlash(std::string_view path);
std::string ExtractFilePath(std::string_view path); // with trailing '/', empty when none
std::string ExtractFileDir(std::string_view path);  // without trailing '/'
std::string ExtractFileName(std::string_view path);
std::string ExtractFileExt(std::string_view path); // with the dot, empty when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string SlashToBackslash(std::string_view path);
std::string BackslashToSlash(std::string_view path);
// Every '\' and '/' becomes one '/', runs of separators collapse, blanks are trimmed at both ends.
std::string NormalizeSeparators(std::string_view path);
// Removes trailing blanks and dots from every path component.
std::string StripComponentTrail(std::string_view path);
std::string ReplaceColons(std::string_view path);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);

bool FileExists(const std::string& path); // a file, not a folder
bool DirExists(const std::string& path);
bool ForceDirectories(const std::string& path);
// Removes path and every empty folder below it; stops at folders that hold files.
bool RemoveEmptyDirTree(const std::string& path);
// Deletes a file, lifting its read-only mode first; with toTrash it goes to the user's trash.
bool DeleteFileEx(const std::string& path, bool toTrash);
std::string TempFolder();
// A new, empty file "dav*" in folder (or the temporary folder); empty string on failure.
std::string UniqueTempFileName(const std::string& folder);
// A new, empty folder "dav*" under the temporary folder; empty string on failure.
std::string UniqueTempFolder();
// The common parent folder of paths: the one among their folders with the fewest separators.
std::string CommonParentFolder(const std::vector<std::string>& paths);
// An absolute, lexically normal path (no "." or ".." components).
std::string FullPathName(std::string_view path);
// The DOS date/time of a file's modification time; 0 when it cannot be read.
uint32_t FileDosDate(const std::string& path);
// Joins a relative path to a root, resolving "." and ".." lexically without climbing above root.
std::string JoinRelative(std::string_view root, std::string_view relative);

} // namespace dav
