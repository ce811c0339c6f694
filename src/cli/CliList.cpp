/*
 * RunList opens the archive with a TRirED lister and hands formats that the listing route marks
 * external to RunExternalList. Otherwise it prints a header, one line per entry from OnRead and a
 * totals line from OnTotals, either as a table for people or as TSV records tagged A, E and S. The
 * helpers escape text: TsvEscape keeps a record on one line, and VisibleText and VisibleName make
 * control characters visible so a name cannot drive the terminal. MaskUse records which masks
 * matched an entry, and ReportNoArchive and ReportDamagedDirectory write the error lines that
 * extract and test share.
 */
#include "cli/CliList.h"
#include "cli/CliTerminal.h"

#include "cli/CliExternal.h"

#include "davFormats.h"
#include "davFileScan.h"
#include "davRirED.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>

namespace cli {

namespace {

// TEXT in a field of WIDTH, as printf's %*s (or %-*s when LEFT) writes it: never cut.
void AppendPadded(std::string& line, std::string_view text, size_t width, bool left) {
    // Text longer than the field gives fill 0 and is written whole; "Deflate" (7 characters) in
    // width 12 gets 5 spaces.
    const size_t fill = text.size() < width ? width - text.size() : 0;
    if (!left) line.append(fill, ' ');
    line += text;
    if (left) line.append(fill, ' ');
}

// N right-aligned in WIDTH; a negative N is a value the format does not store and shows as "?".
// Put together in place and added at once: this runs three times for every listed entry.
void AppendCount(std::string& line, int64_t n, size_t width) {
    // The digits are written at offset kRoom so up to kRoom spaces can be put in front in place,
    // and padding and digits go out in one append.
    constexpr size_t kRoom = 24; // for the padding, before at most 20 digits
    char field[kRoom + 24];
    char* const start = field + kRoom;
    char* end = start;
    // A negative count prints as "?" instead of digits.
    if (n < 0)
        *end++ = '?';
    else
        end = std::to_chars(start, field + sizeof field, n).ptr;
    const size_t len = size_t(end - start);
    size_t pad = len < width ? width - len : 0;
    // Only a width beyond len + 24 gets its extra spaces appended separately first.
    if (pad > kRoom) line.append(pad - kRoom, ' '), pad = kRoom;
    // For n = 1234 and width 12: len 4, pad 8, so the 8 spaces before start and the 4 digits go
    // out as 12 characters.
    std::memset(start - pad, ' ', pad);
    line.append(start - pad, len + pad);
}

} // namespace

// The backslash is doubled too, so a reader can undo the escapes: a name "a<TAB>b" becomes a\tb,
// and a literal backslash becomes \\.
std::string TsvEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string VisibleName(const std::string& name) {
    std::string out;
    AppendVisibleName(out, name);
    return out;
}

void AppendVisibleName(std::string& out, std::string_view name) {
    // An empty name would leave an empty column, so it is shown as "(no name)".
    if (name.empty())
        out += "(no name)";
    else
        AppendVisibleText(out, name);
}

std::string VisibleText(const std::string& text) {
    std::string out;
    AppendVisibleText(out, text);
    return out;
}

void AppendVisibleText(std::string& out, std::string_view text) {
    // Only bytes below 0x20 and DEL count as control; bytes from 0x80 up pass through, so UTF-8
    // names stay readable.
    const auto isControl = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    };
    // Nearly every name has nothing to escape: it is copied whole, not a character at a time.
    const auto first = std::find_if(text.begin(), text.end(), isControl);
    out.append(text.begin(), first);
    if (first == text.end()) return;
    // The 8 extra bytes give room for some escapes before the string has to grow.
    out.reserve(out.size() + text.size() + 8);
    for (char c : text.substr(static_cast<size_t>(first - text.begin()))) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (isControl(c)) {
            char hex[8];
            // A control byte with no short escape is written as \x and two hex digits, e.g. ESC
            // becomes \x1b.
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
}

void MaskUse::Saw(const std::string& entryName) {
    // Each mask is tried alone with no excludes, and only while it is still unused; once matched
    // it stays matched.
    for (size_t i = 0; i < masks_.size(); ++i)
        if (!used_[i] && dav::IsEntrySelected({masks_[i]}, recurse_, {}, entryName)) used_[i] = true;
}

int MaskUse::ReportUnused(std::FILE* err, const std::string& archive) const {
    int unused = 0;
    for (size_t i = 0; i < masks_.size(); ++i) {
        if (used_[i]) continue;
        ++unused;
        std::fprintf(err, "kestrafil-cli: %s: no entry matches %s\n", archive.c_str(),
                     VisibleText(masks_[i]).c_str());
    }
    return unused;
}

void ReportNoArchive(std::FILE* err, dav::TArcType type, const std::string& archive) {
    // The reason may be empty, and then the ": " separator is left out as well.
    const int code = dav::NoArchiveMessage(type, archive);
    const std::string reason = dav::NoArchiveReason(archive);
    std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", archive.c_str(), dav::MessageText(code),
                 reason.empty() ? "" : ": ", reason.c_str(), code);
}

void ReportDamagedDirectory(std::FILE* err, const std::string& archive, dav::THeaderTypeState found) {
    // If the end record was found, the directory it points to is what is damaged; otherwise the
    // end record itself is missing.
    const char* what = found.Contains(dav::htEnding) ? "the central directory is damaged"
                                                     : "end of central directory not found";
    std::fprintf(err, "kestrafil-cli: %s: %s: damaged ZIP: %s, entries come from the local headers (%d)\n",
                 archive.c_str(), dav::MessageText(dav::E_BAD_HEADER), what, dav::E_BAD_HEADER);
}

int RunList(const CliOptions& options, std::FILE* out, std::FILE* err) {
    dav::TRirED lister;
    int errors = 0;
    bool stopped = false; // a missing volume or disk stopped the run, and was said
    lister.OnError = [&](dav::TZipCommon*, const std::string& file, const std::string& extra,
                         const std::string&, int code) {
        if (code == dav::E_CANCELED && stopped) return; // the stop was said
        ++errors;
        // The detail is left out when empty or equal to the file name, so the name is not printed
        // twice.
        std::fprintf(err, "kestrafil-cli: %s: %s%s%s (%d)\n", VisibleText(file).c_str(),
                     dav::MessageText(code), extra.empty() || extra == file ? "" : ": ",
                     extra == file ? "" : VisibleText(extra).c_str(), code);
    };
    // A damaged directory: say so, and list what the local headers give.
    lister.OnCorruptZipHeader = [&](dav::TZipCommon*, dav::THeaderTypeState found, bool& cancel) {
        ++errors;
        ReportDamagedDirectory(err, options.Archive, found);
        // cancel = false keeps listing the entries found in the local headers.
        cancel = false;
    };
    AssignVolumeEvents(lister, err, errors, stopped);
    if (options.Password) lister.SetPassword(*options.Password);
    lister.SetArchiveFile(options.Archive);
    const dav::TArcType type = lister.ArcType();
    // Routed before anything is printed, so the external listing is not preceded by this command's
    // header.
    if (dav::ListingRoute(type, options.Archive) == dav::frExternal)
        return RunExternalList(options, type, lister.ArchiveOffset(), out, err);
    const std::string typeName = dav::ArcTypeDisplayName(type);
    // The A record or the Type line is written even for a file that is no archive, before the
    // error and status 2 below.
    if (options.Tsv)
        std::fprintf(out, "A\t%s\t%" PRId64 "\n", TsvEscape(typeName).c_str(), lister.ArchiveOffset());
    else
        std::fprintf(out, "Archive: %s\nType: %s\n\n", options.Archive.c_str(), typeName.c_str());
    if (!dav::IsArchiveType(type)) {
        ReportNoArchive(err, type, options.Archive);
        return 2;
    }

    lister.SetFileSpec(options.Operands.empty() ? dav::TStrings{"*"} : options.Operands);
    lister.SetExcludeSpec(options.Excludes);
    lister.SetShowEmptyDirs(true);
    // The header's widths match the entry lines: 12, 12, a ratio of 4 plus "%", a 12-wide method
    // and a 19-wide date.
    if (!options.Tsv)
        std::fprintf(out, "%12s %12s %5s  %-12s %-19s  %s\n%s\n", "Size", "Packed", "Ratio", "Method",
                     "Modified", "Name", std::string(90, '-').c_str());
    MaskUse masks(options.Operands, lister.RecurseDirs());
    std::string line; // kept across entries for its buffer
    lister.OnRead = [&](dav::TZipCommon* s, int64_t, int) {
        masks.Saw(s->EntryName());
        if (options.Tsv) {
            const std::string date = dav::FormatDateTime(s->FileDate());
            // An E record holds the name, unpacked and packed sizes, ratio, method, CRC as 8 hex
            // digits, date, attributes in hex and 1 or 0 for encrypted.
            std::fprintf(out, "E\t%s\t%" PRId64 "\t%" PRId64 "\t%u\t%s\t%08x\t%s\t%x\t%d\n",
                         TsvEscape(s->EntryName()).c_str(), s->UnpackedSize(), s->PackedSize(), s->Ratio(),
                         TsvEscape(s->MethodName()).c_str(), s->FileCRC(), date.c_str(), s->ExternalAttr(),
                         s->Encrypted() ? 1 : 0);
        } else {
            // A link shows its target as tar -tv does. Put together by hand: fprintf stood out in
            // profiles of listing many small entries.
            line.clear();
            AppendCount(line, s->UnpackedSize(), 12);
            line += ' ';
            AppendCount(line, s->PackedSize(), 12);
            line += ' ';
            AppendCount(line, s->Ratio(), 4);
            line += "%  ";
            AppendPadded(line, s->MethodName(), 12, true);
            line += ' ';
            const size_t dateAt = line.size();
            dav::AppendDateTime(line, s->FileDate());
            // The date is padded to 19 columns whatever AppendDateTime wrote; a 16-character date
            // gets 3 spaces.
            AppendPadded(line, {}, dateAt + 19 > line.size() ? dateAt + 19 - line.size() : 0, true);
            line += "  ";
            AppendVisibleName(line, s->EntryName());
            if (s->MethodName() == "Symlink" || s->MethodName() == "Hardlink") {
                line += s->MethodName() == "Symlink" ? " -> " : " link to ";
                // For a link the target is taken from the lister's entry comment.
                AppendVisibleText(line, lister.EntryComment());
            }
            // A trailing " *" marks an encrypted entry.
            if (s->Encrypted()) line += " *";
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out);
        }
    };
    lister.OnTotals = [&](dav::TZipCommon*, int64_t unpacked, int64_t packed, int ratio, int files) {
        if (options.Tsv)
            std::fprintf(out, "S\t%d\t%" PRId64 "\t%" PRId64 "\t%d\n", files, unpacked, packed, ratio);
        else
            std::fprintf(out, "%s\n%12" PRId64 " %12" PRId64 " %4d%%  %d file%s\n",
                         std::string(90, '-').c_str(), unpacked, packed, ratio, files, files == 1 ? "" : "s");
    };
    // Activate failing means the archive could not be read at all: status 2.
    if (!lister.Activate()) return 2;
    errors += masks.ReportUnused(err, options.Archive);
    if (errors == 0) return 0;
    // Errors with entries listed give 1; errors with nothing listed give 2.
    return lister.FileCount() > 0 ? 1 : 2;
}

} // namespace cli
