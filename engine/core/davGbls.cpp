#include "davGbls.h"

#include "platform/CodePage.h"
#include "platform/TempNames.h"
#include "platform/Trash.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dav {

// ---------------------------------------------------------------- dates

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

constexpr int64_t kDaysTo1899 = -25569; // 1899-12-30 relative to 1970-01-01

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

TDateTime FromTm(const std::tm& t) {
    return EncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          std::min(t.tm_sec, 59));
}

std::once_flag gZoneOnce;

} // namespace

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDaysTo1899;
    const double frac = (hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
    // Days before 1899-12-30 count down while the fraction still counts forward.
    out = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
    TDateTime t = 0;
    return TryEncodeDateTime(year, month, day, hour, minute, second, t) ? t : 0;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second) {
    double whole = std::trunc(value);
    int64_t secs = std::llround(std::fabs(value - whole) * kSecondsPerDay);
    if (secs >= kSecondsPerDay) { // rounding reached the next day
        secs -= kSecondsPerDay;
        whole += value < 0 ? -1 : 1;
    }
    CivilFromDays(static_cast<int64_t>(whole) + kDaysTo1899, year, month, day);
    hour = static_cast<int>(secs / 3600);
    minute = static_cast<int>(secs / 60 % 60);
    second = static_cast<int>(secs % 60);
}

std::string FormatDateTime(TDateTime value) {
    std::string out;
    AppendDateTime(out, value);
    return out;
}

void AppendDateTime(std::string& out, TDateTime value) {
    // Entries listed one after another mostly share their time: the last text is kept. NaN, the
    // start value, equals nothing.
    thread_local TDateTime lastValue = std::numeric_limits<double>::quiet_NaN();
    thread_local char lastText[19];
    if (value == lastValue) {
        out.append(lastText, sizeof lastText);
        return;
    }
    int y, mo, d, h, mi, s;
    DecodeDateTime(value, y, mo, d, h, mi, s);
    if (y < 0 || y > 9999) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        out += buf;
        return;
    }
    // Called once for every listed entry, where snprintf stood out in profiles.
    const size_t at0 = out.size();
    out += "0000-00-00 00:00:00";
    const auto put = [&out, at0](size_t at, int v, int width) {
        for (int i = width - 1; i >= 0; --i, v /= 10) out[at0 + at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4);
    put(5, mo, 2);
    put(8, d, 2);
    put(11, h, 2);
    put(14, mi, 2);
    put(17, s, 2);
    lastValue = value;
    out.copy(lastText, sizeof lastText, at0);
}

TDateTime DosDateToDateTime(uint32_t value) {
    if (value == 0) value = kDosDate1980;
    const uint32_t date = value >> 16, time = value & 0xFFFF;
    TDateTime out;
    if (!TryEncodeDateTime(static_cast<int>(1980 + (date >> 9)), static_cast<int>((date >> 5) & 15),
                           static_cast<int>(date & 31), static_cast<int>(time >> 11),
                           static_cast<int>((time >> 5) & 63), static_cast<int>(2 * (time & 31)), out))
        return kDateTime1980;
    return out;
}

uint32_t DateTimeToDosDate(TDateTime value) {
    int y, mo, d, h, mi, s;
    DecodeDateTime(value, y, mo, d, h, mi, s);
    if (y < 1980) return kDosDate1980;
    if (y > 2107) return (uint32_t(127) << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (uint32_t(y - 1980) << 25) | (uint32_t(mo) << 21) | (uint32_t(d) << 16) | (uint32_t(h) << 11) |
           (uint32_t(mi) << 5) | uint32_t(s / 2);
}

void LoadTimeZone() {
    std::call_once(gZoneOnce, [] { tzset(); });
}

uint32_t UnixTimeToDosDate(int64_t seconds) {
    LoadTimeZone();
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return kDosDate1980;
    return DateTimeToDosDate(FromTm(tm));
}

TDateTime UnixTimeToDateTime(int64_t seconds) {
    if (seconds == 0) return kDateTime1980;
    LoadTimeZone();
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return kDateTime1980;
    return FromTm(tm);
}

int64_t DateTimeToUnixTime(TDateTime value) {
    LoadTimeZone();
    std::tm tm{};
    DecodeDateTime(value, tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// ---------------------------------------------------------------- numbers

uint64_t OctalToInt(std::string_view text) {
    uint64_t v = 0;
    for (char c : text)
        if (c >= '0' && c <= '7') v = v * 8 + static_cast<uint64_t>(c - '0');
    return v;
}

std::string IntToOctal(uint64_t value, size_t width, char fill, bool zeroTerminate) {
    if (width == 0) return {};
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value != 0);
    std::string out(width, fill);
    out[width - 1] = zeroTerminate ? '\0' : ' ';
    const size_t room = width - 1;
    // A value too wide for the field keeps its low digits; callers size fields for their values.
    if (digits.size() > room) digits.erase(0, digits.size() - room);
    out.replace(room - digits.size(), digits.size(), digits);
    return out;
}

uint8_t CalcRatio(int64_t unpacked, int64_t packed) {
    if (unpacked <= 0 || packed >= unpacked) return 0;
    const __int128 saved = static_cast<__int128>(unpacked - packed);
    return static_cast<uint8_t>((saved * 200 + unpacked) / (static_cast<__int128>(unpacked) * 2));
}

uint8_t CalcPercent(int64_t total, int64_t done) {
    if (total == 0) return 0;
    const long double p = std::round(static_cast<long double>(done) * 100 / static_cast<long double>(total));
    if (p < 0) return 0;
    if (p > 100) return 100;
    return static_cast<uint8_t>(p);
}

// ---------------------------------------------------------------- stored names

std::string DecodeStoredName(std::string_view stored, uint16_t versionMadeBy, uint16_t generalFlags) {
    std::string name;
    DecodeStoredName(stored, versionMadeBy, generalFlags, name);
    return name;
}

void DecodeStoredName(std::string_view stored, uint16_t versionMadeBy, uint16_t generalFlags,
                      std::string& name) {
    if (generalFlags & kZipFlagUtf8)
        name.assign(stored);
    else if ((versionMadeBy >> 8) == 0)
        name = platform::OemToUtf8(stored);
    else if (platform::IsValidUtf8(stored))
        name.assign(stored);
    else
        name = platform::Cp1252ToUtf8(stored);
    const size_t backslash = name.find('\\'); // found at the speed of memchr, mostly not at all
    if (backslash != std::string::npos) std::replace(name.begin() + long(backslash), name.end(), '\\', '/');
}

std::string EncodeStoredName(std::string_view name, uint16_t& generalFlags) {
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) generalFlags |= kZipFlagUtf8;
    return std::string(name);
}

// ---------------------------------------------------------------- paths

std::string IncludeTrailingSlash(std::string_view path) {
    std::string s(path);
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

std::string ExcludeTrailingSlash(std::string_view path) {
    std::string s(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ExtractFilePath(std::string_view path) {
    const size_t p = path.rfind('/');
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view path) {
    const size_t p = path.rfind('/');
    if (p == std::string_view::npos) return {};
    return p == 0 ? std::string("/") : std::string(path.substr(0, p));
}

std::string ExtractFileName(std::string_view path) {
    const size_t p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFileExt(std::string_view path) {
    const std::string name = ExtractFileName(path);
    const size_t p = name.rfind('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    const std::string e = ExtractFileExt(path);
    std::string s(path.substr(0, path.size() - e.size()));
    s += ext;
    return s;
}

std::string SlashToBackslash(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string BackslashToSlash(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string NormalizeSeparators(std::string_view path) {
    std::string s;
    s.reserve(path.size());
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!s.empty() && s.back() == '/') continue;
            s += '/';
        } else {
            s += c;
        }
    }
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string StripComponentTrail(std::string_view path) {
    std::string out;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') out += '/';
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string part(path.substr(i, j - i));
        while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
        if (!part.empty()) {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        i = j + 1;
    }
    if (path.size() > 1 && path.back() == '/' && !out.empty() && out.back() != '/') out += '/';
    return out;
}

std::string ReplaceColons(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), ':', '_');
    return s;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    return DirExists(path);
}

bool RemoveEmptyDirTree(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
    bool empty = true;
    for (auto& e : fs::directory_iterator(path, ec)) {
        if (fs::is_directory(e.symlink_status(ec))) {
            if (!RemoveEmptyDirTree(e.path().string())) empty = false;
        } else {
            empty = false;
        }
    }
    return empty && rmdir(path.c_str()) == 0;
}

bool DeleteFileEx(const std::string& path, bool toTrash) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) chmod(path.c_str(), st.st_mode | S_IWUSR);
    if (toTrash) return platform::MoveToTrash(path);
    return unlink(path.c_str()) == 0;
}

std::string TempFolder() {
    return platform::SystemTempDir();
}

std::string UniqueTempFileName(const std::string& folder) {
    std::string path;
    const int fd = platform::CreateTempFile(folder, "dav", path);
    if (fd < 0) return {};
    close(fd);
    return path;
}

std::string UniqueTempFolder() {
    return platform::CreateTempFolder(platform::SystemTempDir(), "dav");
}

std::string CommonParentFolder(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::string common = ExtractFilePath(paths[0]);
    for (size_t i = 1; i < paths.size() && !common.empty(); ++i) {
        const std::string dir = ExtractFilePath(paths[i]);
        size_t n = 0;
        while (n < common.size() && n < dir.size() && common[n] == dir[n]) ++n;
        // Back up to a component boundary.
        while (n > 0 && common[n - 1] != '/') --n;
        common.resize(n);
    }
    return common;
}

std::string FullPathName(std::string_view path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(std::string(path)), ec);
    std::string s = p.lexically_normal().string();
    return s.size() > 1 ? ExcludeTrailingSlash(s) : s;
}

uint32_t FileDosDate(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return UnixTimeToDosDate(static_cast<int64_t>(st.st_mtime));
}

std::string JoinRelative(std::string_view root, std::string_view relative) {
    std::vector<std::string> parts;
    size_t i = 0;
    const std::string rel = BackslashToSlash(relative);
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string part = rel.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = IncludeTrailingSlash(root);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

} // namespace dav
