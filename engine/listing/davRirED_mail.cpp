// The reader of UU-, XX- and Base64-encoded files and MIME mail: one entry per encoded file found
// ("begin" and "begin-base64" sections, and MIME parts that carry a file name), with the size the
// decoded file will have. The whole file is read line by line; a line is looked at only up to a
// bounded length, so a file without line ends costs no more memory than a short one.
#include "davRirED_readers.h"

#include <cctype>
#include <cstring>

#include <sys/stat.h>

namespace dav {

namespace {

constexpr size_t kMaxLine = 4096;

bool StartsNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

// A name from a header or a begin line: its last part only; nothing when it is no file name.
std::string BaseName(const std::string& raw) {
    std::string name = Trim(raw);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return {};
    return name == "." || name == ".." ? std::string() : name;
}

// The value of parameter `key` (filename, name) in a header, quoted or not.
std::string Parameter(const std::string& header, const char* key) {
    const std::string lower = LowerCase(header);
    const std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = lower.find(k, at)) != std::string::npos) {
        // Whole parameter names only: "filename=" must not answer a search for "name=".
        if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t') {
            at += k.size();
            continue;
        }
        size_t v = at + k.size();
        while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
        if (v < header.size() && header[v] == '"') {
            const size_t end = header.find('"', v + 1);
            return header.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
        }
        const size_t end = header.find_first_of("; \t\r", v);
        return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return {};
}

int Base64Chars(const std::string& line, int& padding) {
    int n = 0;
    for (unsigned char c : line) {
        if (std::isalnum(c) || c == '+' || c == '/')
            ++n;
        else if (c == '=')
            ++padding;
    }
    return n;
}

constexpr char kXX[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

enum class TMode { Text, UU, Base64Begin, MimeHeaders, MimeBody };

struct TFound {
    std::string Name;
    std::string Method;
    int64_t Offset = 0;
    int64_t Packed = 0;
    int64_t Unpacked = 0;
    bool Complete = false;
};

class TMailListingReader : public TListingReader {
  public:
    void Run(TRirED& r) override;

  private:
    void Line(const std::string& line, int64_t offset, int64_t length);
    void Close(int64_t end, bool complete);
    void EndHeaders();
    void FileHeader();

    std::vector<TFound> found_;
    TMode mode_ = TMode::MimeHeaders; // a mail starts with its headers
    bool open_ = false;
    bool xx_ = false;
    int64_t uuBytes_ = 0, xxBytes_ = 0;
    int64_t base64Chars_ = 0;
    int padding_ = 0;
    std::string header_, type_, disposition_, encoding_;
};

void TMailListingReader::Close(int64_t end, bool complete) {
    if (!open_) return;
    TFound& f = found_.back();
    f.Packed = end - f.Offset;
    // Four characters give three bytes; the padding only fills the last group.
    if (f.Method == "Base64") f.Unpacked = base64Chars_ * 3 / 4;
    if (f.Method == "UUEncode") {
        f.Method = xx_ ? "XXEncode" : "UUEncode";
        f.Unpacked = xx_ ? xxBytes_ : uuBytes_;
    }
    f.Complete = complete;
    open_ = false;
}

void TMailListingReader::FileHeader() {
    if (StartsNoCase(header_, "Content-Type:"))
        type_ = header_.substr(13);
    else if (StartsNoCase(header_, "Content-Disposition:"))
        disposition_ = header_.substr(20);
    else if (StartsNoCase(header_, "Content-Transfer-Encoding:"))
        encoding_ = header_.substr(26);
    header_.clear();
}

void TMailListingReader::EndHeaders() {
    // Folded lines were joined; the part is a file when it is Base64 and names one.
    std::string name = Parameter(disposition_, "filename");
    if (name.empty()) name = Parameter(type_, "name");
    name = BaseName(name);
    const bool base64 = LowerCase(Trim(encoding_)) == "base64";
    type_.clear();
    disposition_.clear();
    encoding_.clear();
    header_.clear();
    if (base64 && !name.empty()) {
        found_.push_back(TFound{name, "Base64", 0, 0, 0, false});
        open_ = true;
        base64Chars_ = 0;
        padding_ = 0;
        mode_ = TMode::MimeBody;
    } else {
        mode_ = TMode::Text;
    }
}

void TMailListingReader::Line(const std::string& raw, int64_t offset, int64_t length) {
    const std::string line = raw.size() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
    switch (mode_) {
    case TMode::MimeHeaders: {
        if (Trim(line).empty()) {
            FileHeader();
            EndHeaders();
            if (open_) found_.back().Offset = offset + length;
            return;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !header_.empty()) {
            header_ += " " + Trim(line);
            return;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0 && line.find(' ') > colon) {
            FileHeader();
            header_ = line;
            return;
        }
        // Text that is no header ends the block: plain text that may hold begin lines.
        FileHeader();
        type_.clear();
        disposition_.clear();
        encoding_.clear();
        mode_ = TMode::Text;
        break;
    }
    case TMode::MimeBody:
        if (StartsNoCase(line, "--")) {
            Close(offset, true);
            mode_ = TMode::MimeHeaders;
            return;
        }
        base64Chars_ += Base64Chars(line, padding_);
        return;
    case TMode::UU: {
        if (line == "end" || StartsNoCase(line, "end ")) {
            Close(offset + length, true);
            mode_ = TMode::Text;
            return;
        }
        if (line.empty()) return;
        // UU's alphabet has no lower-case letters and XX's has them: the data decides, since a
        // short file gives no full-length line ("M" or "h") to tell them apart.
        for (unsigned char c : line)
            if (c >= 'a' && c <= 'z') xx_ = true;
        const unsigned char c = static_cast<unsigned char>(line[0]);
        const char* p = c ? std::strchr(kXX, c) : nullptr;
        uuBytes_ += (c - 0x20) & 0x3F;
        xxBytes_ += p ? static_cast<int64_t>(p - kXX) : 0;
        return;
    }
    case TMode::Base64Begin:
        if (line == "====") {
            Close(offset + length, true);
            mode_ = TMode::Text;
            return;
        }
        base64Chars_ += Base64Chars(line, padding_);
        return;
    case TMode::Text:
        break;
    }
    // "begin <octal mode> <name>" and "begin-base64 <octal mode> <name>".
    const bool b64 = StartsNoCase(line, "begin-base64 ");
    if (b64 || StartsNoCase(line, "begin ")) {
        size_t i = b64 ? 13 : 6;
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
        if (i > digits && i - digits <= 6 && i < line.size() && line[i] == ' ') {
            const std::string name = BaseName(line.substr(i + 1));
            if (!name.empty()) {
                found_.push_back(TFound{name, b64 ? "Base64" : "UUEncode", offset, 0, 0, false});
                open_ = true;
                xx_ = false;
                uuBytes_ = xxBytes_ = 0;
                base64Chars_ = 0;
                padding_ = 0;
                mode_ = b64 ? TMode::Base64Begin : TMode::UU;
                return;
            }
        }
    }
    if (StartsNoCase(line, "--")) mode_ = TMode::MimeHeaders; // a MIME boundary: a part's headers follow
}

void TMailListingReader::Run(TRirED& r) {
    TStream32& s = r.Stream();
    const int64_t size = s.Size();
    std::vector<uint8_t> buf(65536);
    std::string line;
    int64_t lineStart = 0, pos = 0;
    if (s.Seek(0, soBeginning) != 0) return;
    while (pos < size && !r.IsCancelled()) {
        const int64_t got = s.Read(buf.data(), static_cast<int64_t>(buf.size()));
        if (got <= 0) break;
        for (int64_t i = 0; i < got; ++i, ++pos) {
            const char c = static_cast<char>(buf[static_cast<size_t>(i)]);
            if (c == '\n') {
                Line(line, lineStart, pos + 1 - lineStart);
                line.clear();
                lineStart = pos + 1;
            } else if (line.size() < kMaxLine) {
                line += c;
            }
        }
    }
    if (!line.empty() || lineStart < pos) Line(line, lineStart, pos - lineStart);
    const bool wasMime = mode_ == TMode::MimeBody;
    Close(pos, wasMime);

    struct stat st;
    const TDateTime date =
        ::stat(r.ArchiveFile().c_str(), &st) == 0 ? UnixTimeToDateTime(st.st_mtime) : kDateTime1980;
    for (const TFound& f : found_) {
        r.RaiseReadFile(f.Name);
        TEntryFields e;
        e.EntryName = e.RawEntryName = f.Name;
        e.FileDate = date;
        e.PackedSize = f.Packed;
        e.UnpackedSize = f.Unpacked;
        e.Ratio = CalcRatio(e.UnpackedSize, e.PackedSize);
        e.MethodName = f.Method;
        e.ExternalAttr = e.InternalAttr = 32;
        e.VolumeName = r.ArchiveFile();
        r.ReportEntry(e, f.Offset, false, false);
        if (!f.Complete) r.ReportError(f.Name, "", E_READ_FILE, "0");
    }
    if (found_.empty()) r.ReportError(r.ArchiveFile(), "", E_BAD_HEADER, "0");
}

} // namespace

std::unique_ptr<TListingReader> MakeMailListingReader() {
    return std::make_unique<TMailListingReader>();
}

} // namespace dav
