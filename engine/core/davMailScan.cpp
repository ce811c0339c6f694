#include "davMailScan.h"

#include "davGbls.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace dav {

namespace {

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

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Parameter(const std::string& header, const char* key);

// A parameter in RFC 2231's form, key*=charset'language'percent-escaped bytes; the bytes are kept
// as they are (UTF-8 is what is written in practice).
std::string ExtendedParameter(const std::string& header, const char* key) {
    const std::string raw = Parameter(header, (std::string(key) + "*").c_str());
    const size_t q = raw.find('\'');
    const size_t q2 = q == std::string::npos ? q : raw.find('\'', q + 1);
    if (q2 == std::string::npos) return {};
    std::string out;
    for (size_t i = q2 + 1; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// The value of parameter `key` (filename, name, boundary) in a header, quoted or not.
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
            std::string value;
            for (size_t i = v + 1; i < header.size() && header[i] != '"'; ++i) {
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value += header[i];
            }
            return value;
        }
        const size_t end = header.find_first_of("; \t\r", v);
        return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return {};
}

constexpr char kXX[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A character's six bits; -1 outside the alphabet. UU writes 0 as a space or a back quote.
int Sextet(unsigned char c, bool xx) {
    if (xx) {
        const char* p = c ? static_cast<const char*>(std::memchr(kXX, c, 64)) : nullptr;
        return p ? static_cast<int>(p - kXX) : -1;
    }
    return c >= 0x20 && c <= 0x60 ? (c - 0x20) & 0x3F : -1;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A line well formed in one alphabet: its count, and at least the characters the count needs.
bool WellFormed(const std::string& line, bool xx) {
    if (line.empty()) return false;
    const int n = Sextet(static_cast<unsigned char>(line[0]), xx);
    if (n < 0) return false;
    const size_t need = 1 + (static_cast<size_t>(n) + 2) / 3 * 4;
    if (line.size() < need) return false;
    for (size_t i = 1; i < need; ++i)
        if (Sextet(static_cast<unsigned char>(line[i]), xx) < 0) return false;
    return true;
}

// A UU-style line in a table's alphabet: the same as DecodeUULine, through the map.
bool DecodeTableLine(const std::string& line, const int8_t (&map)[256], std::string& out) {
    if (line.empty()) return false;
    const int n = map[static_cast<unsigned char>(line[0])];
    if (n < 0) return false;
    const size_t need = 1 + (static_cast<size_t>(n) + 2) / 3 * 4;
    if (line.size() < need) return false;
    for (size_t i = 1; i < need; ++i)
        if (map[static_cast<unsigned char>(line[i])] < 0) return false;
    int made = 0;
    for (size_t i = 1; made < n; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 6) | static_cast<uint32_t>(map[uint8_t(line[i + k])]);
        for (int k = 2; k >= 0 && made < n; --k, ++made) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    return true;
}

// A line of Base64 characters only, in whole groups: the data of a part with no header.
bool Base64Shaped(const std::string& line) {
    if (line.size() < 4 || line.size() % 4 != 0) return false;
    for (unsigned char c : line)
        if (Base64Value(c) < 0 && c != '=') return false;
    return true;
}

} // namespace

TMailLines::TMailLines(TStream32& s) : s_(s), buf_(65536), size_(s.Size()) {
    failed_ = s_.Seek(0, soBeginning) != 0;
}

bool TMailLines::Next(std::string& line, int64_t& offset, int64_t& length) {
    line.clear();
    offset = pos_;
    if (failed_) return false;
    bool any = false;
    for (;;) {
        if (at_ == have_) {
            if (pos_ >= size_) break;
            const int64_t got = s_.Read(buf_.data(), static_cast<int64_t>(buf_.size()));
            if (got <= 0) {
                failed_ = true;
                return false;
            }
            at_ = 0;
            have_ = static_cast<size_t>(got);
        }
        const char c = static_cast<char>(buf_[at_++]);
        ++pos_;
        any = true;
        if (c == '\n') break;
        if (line.size() < kMailMaxLine) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    length = pos_ - offset;
    return any;
}

bool ForEachMailLine(
    TStream32& s, const std::function<bool(const std::string& line, int64_t offset, int64_t length)>& line) {
    TMailLines lines(s);
    std::string text;
    int64_t offset = 0, length = 0;
    while (lines.Next(text, offset, length))
        if (!line(text, offset, length)) return false;
    return !lines.Failed();
}

bool MakeTableMap(const std::string& table, int8_t (&map)[256]) {
    std::memset(map, -1, sizeof map);
    if (table.size() != 64) return false;
    for (size_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(table[i]);
        if (c < 0x20 || c >= 0x7F) return false;
        if (map[c] < 0) map[c] = static_cast<int8_t>(i);
    }
    return true;
}

void TQuotedPrintableDecoder::Line(const std::string& raw, std::string& out) {
    if (pendingBreak_) out += '\n';
    // Blanks at a line's end were added on the way and mean nothing.
    size_t n = raw.size();
    while (n > 0 && (raw[n - 1] == ' ' || raw[n - 1] == '\t')) --n;
    const bool soft = n > 0 && raw[n - 1] == '=';
    if (soft) --n;
    for (size_t i = 0; i < n; ++i) {
        if (raw[i] == '=' && i + 2 < n && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i]; // a stray "=" stays as it is, as mail readers keep it
        }
    }
    pendingBreak_ = !soft;
}

void TQuotedPrintableDecoder::Finish(std::string& out) {
    if (pendingBreak_) out += '\n';
    pendingBreak_ = false;
}

TMailLineDecoder::TMailLineDecoder(const TMailSection& section) : encoding_(section.Encoding) {
    if (!section.Table.empty() && MakeTableMap(section.Table, map_)) {
        table_ = true;
        decided_ = true;
    }
}

bool TMailLineDecoder::Line(const std::string& line, std::string& out) {
    if (encoding_ == TMailEncoding::QuotedPrintable) {
        qp_.Line(line, out);
        return true;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) return true;
    if (encoding_ == TMailEncoding::Base64) return base64_.Line(line, out);
    if (table_) return DecodeTableLine(line, map_, out);
    if (!decided_) {
        bool known = false;
        if (LineIsXX(line, known)) encoding_ = TMailEncoding::XX;
        if (!known) return false;
        decided_ = true;
    }
    return DecodeUULine(line, encoding_ == TMailEncoding::XX, out);
}

std::string MailBaseName(const std::string& raw) {
    std::string name = Trim(raw);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return {};
    return name == "." || name == ".." ? std::string() : name;
}

bool LineIsXX(const std::string& line, bool& known) {
    known = true;
    if (!line.empty() && line[0] == 'M') return false;
    if (!line.empty() && line[0] == 'h') return true;
    if (WellFormed(line, false)) return false;
    if (WellFormed(line, true)) return true;
    known = false;
    return false;
}

bool DecodeUULine(const std::string& line, bool xx, std::string& out) {
    if (!WellFormed(line, xx)) return false;
    const int n = Sextet(static_cast<unsigned char>(line[0]), xx);
    int made = 0;
    for (size_t i = 1; made < n; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 6) | static_cast<uint32_t>(Sextet(uint8_t(line[i + k]), xx));
        for (int k = 2; k >= 0 && made < n; --k, ++made) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    return true;
}

bool TBase64Decoder::Line(const std::string& line, std::string& out) {
    for (unsigned char c : line) {
        if (c == ' ' || c == '\t') continue;
        if (c == '=') {
            // The padding fills the last group: what is in it is whole bytes already.
            padded_ = true;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || padded_) return false;
        bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
        if (++count_ == 4) {
            out += static_cast<char>((bits_ >> 16) & 0xFF);
            out += static_cast<char>((bits_ >> 8) & 0xFF);
            out += static_cast<char>(bits_ & 0xFF);
            bits_ = 0;
            count_ = 0;
        }
    }
    if (padded_ && count_ > 0) {
        if (count_ >= 2) out += static_cast<char>((bits_ >> (6 * count_ - 8)) & 0xFF);
        if (count_ == 3) out += static_cast<char>((bits_ >> 2) & 0xFF);
        count_ = count_ == 1 ? 1 : 0; // a single character left over is no byte: the data is damaged
        bits_ = 0;
    }
    return true;
}

bool TMailScanner::IsBoundary(const std::string& line) const {
    if (line.size() < 2 || line[0] != '-' || line[1] != '-') return false;
    // A mail that names no boundary (a single part saved on its own) ends its part at any "--" line.
    if (boundaries_.empty()) return true;
    for (const std::string& b : boundaries_)
        if (line.compare(2, b.size(), b) == 0) return true;
    return false;
}

void TMailScanner::FileHeader() {
    if (StartsNoCase(header_, "Content-Type:"))
        type_ = header_.substr(13);
    else if (StartsNoCase(header_, "Content-Disposition:"))
        disposition_ = header_.substr(20);
    else if (StartsNoCase(header_, "Content-Transfer-Encoding:"))
        encoding_ = header_.substr(26);
    else if (StartsNoCase(header_, "X-Zip-Volume:")) {
        int n = 0, of = 0;
        if (std::sscanf(header_.c_str() + 13, "%6d of %6d", &n, &of) == 2 && n > 0 && n <= of) {
            volume_ = n;
            volumes_ = of;
        }
    }
    header_.clear();
}

void TMailScanner::EndHeaders(int64_t next) {
    // Folded lines were joined; the part is a file when it is Base64 and names one.
    const std::string boundary = Parameter(type_, "boundary");
    if (!boundary.empty() && boundaries_.size() < 64) boundaries_.push_back(boundary);
    std::string name = Parameter(disposition_, "filename");
    if (name.empty()) name = ExtendedParameter(disposition_, "filename");
    if (name.empty()) name = Parameter(type_, "name");
    if (name.empty()) name = ExtendedParameter(type_, "name");
    name = MailBaseName(name);
    const std::string cte = LowerCase(Trim(encoding_));
    const bool base64 = cte == "base64", qp = cte == "quoted-printable";
    const std::string size = Parameter(disposition_, "size");
    int64_t declared = -1;
    if (!size.empty() && size.size() <= 18 && size.find_first_not_of("0123456789") == std::string::npos)
        declared = std::stoll(size);
    type_.clear();
    disposition_.clear();
    encoding_.clear();
    header_.clear();
    if ((base64 || qp) && !name.empty()) {
        mode_ = TMode::MimeBody;
        TMailSection s{name, base64 ? TMailEncoding::Base64 : TMailEncoding::QuotedPrintable, true, next, {},
                       -1};
        s.Size = declared;
        if (ev_.Begin) ev_.Begin(s);
    } else {
        mode_ = TMode::Text;
    }
}

void TMailScanner::Line(const std::string& raw, int64_t offset, int64_t length) {
    const std::string line = !raw.empty() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
    switch (mode_) {
    case TMode::MimeHeaders: {
        if (Trim(line).empty()) {
            FileHeader();
            EndHeaders(offset + length);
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
        if (IsBoundary(line)) {
            if (ev_.End) ev_.End(offset, true);
            mode_ = TMode::MimeHeaders;
            return;
        }
        if (ev_.Data) ev_.Data(line);
        return;
    case TMode::UU:
        // Only UU and XX data end at "end": it is no data line of either alphabet.
        if (line == "end" || StartsNoCase(line, "end ")) {
            if (ev_.End) ev_.End(offset + length, true);
            mode_ = TMode::Text;
            return;
        }
        if (ev_.Data) ev_.Data(line);
        return;
    case TMode::Base64Begin:
        if (line == "====") {
            if (ev_.End) ev_.End(offset + length, true);
            mode_ = TMode::Text;
            return;
        }
        if (ev_.Data) ev_.Data(line);
        return;
    case TMode::Table:
        // The two lines after "table" hold the alphabet, 32 characters each.
        if (line.size() == 32) {
            tableLines_ += line;
            if (tableLines_.size() == 64) {
                table_ = tableLines_;
                mode_ = TMode::Text;
            }
            return;
        }
        tableLines_.clear();
        mode_ = TMode::Text;
        break;
    case TMode::Base64Part:
        if (PartHeader(line)) return;
        if (ev_.Data) ev_.Data(line);
        return;
    case TMode::Text:
        break;
    }
    if (line == "table") {
        tableLines_.clear();
        mode_ = TMode::Table;
        return;
    }
    if (PartHeader(line)) return;
    // "begin <octal mode> <name>" and "begin-base64 <octal mode> <name>".
    const bool b64 = StartsNoCase(line, "begin-base64 ");
    if (b64 || StartsNoCase(line, "begin ")) {
        size_t i = b64 ? 13 : 6;
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
        if (i > digits && i - digits <= 6 && i < line.size() && line[i] == ' ') {
            const std::string name = MailBaseName(line.substr(i + 1));
            if (!name.empty()) {
                mode_ = b64 ? TMode::Base64Begin : TMode::UU;
                TMailSection s{name, b64 ? TMailEncoding::Base64 : TMailEncoding::UU, false, offset, {}, -1};
                if (!b64) s.Table = table_;
                table_.clear();
                partName_.clear();
                if (ev_.Begin) ev_.Begin(s);
                return;
            }
        }
    }
    // uuenview's Base64 parts: a part header names the file, the data follow with no begin line.
    if (!partName_.empty() && part_ == 1 && Base64Shaped(line)) {
        mode_ = TMode::Base64Part;
        const std::string name = partName_;
        partName_.clear();
        if (ev_.Begin) ev_.Begin(TMailSection{name, TMailEncoding::Base64, false, offset, {}, -1});
        if (ev_.Data) ev_.Data(line);
        return;
    }
    if (IsBoundary(line)) mode_ = TMode::MimeHeaders; // a part's headers follow
}

bool TMailScanner::PartHeader(const std::string& line) {
    if (line.compare(0, 3, "_=_") != 0) return false;
    // "_=_ Part 001 of 003 of file name"
    static constexpr char kPart[] = "_=_ Part ";
    if (line.compare(0, sizeof kPart - 1, kPart) != 0) return true;
    size_t i = sizeof kPart - 1;
    auto number = [&](int& value) {
        const size_t start = i;
        value = 0;
        while (i < line.size() && i - start < 6 && line[i] >= '0' && line[i] <= '9')
            value = value * 10 + (line[i++] - '0');
        return i > start;
    };
    int part = 0, parts = 0;
    if (!number(part) || line.compare(i, 4, " of ") != 0) return true;
    i += 4;
    if (!number(parts) || line.compare(i, 9, " of file ") != 0) return true;
    part_ = part;
    parts_ = parts;
    if (mode_ == TMode::Text) partName_ = MailBaseName(line.substr(i + 9));
    return true;
}

void TMailScanner::NextFile() {
    mode_ = TMode::MimeHeaders;
    header_.clear();
    type_.clear();
    disposition_.clear();
    encoding_.clear();
    volume_ = volumes_ = 0;
}

void TMailScanner::Finish(int64_t end) {
    // A MIME body may run to the end of the mail; a begin line's section needs its end line.
    if (InSection() && ev_.End) ev_.End(end, MayEndAtEof());
    mode_ = TMode::Text;
}

} // namespace dav
