// UU-, XX- and Base64-encoded files and MIME mail, read line by line: the one scanner that finds
// the encoded files in them (for the listing and the decoder alike) and the line decoders. A line is
// looked at only up to a bounded length, so a file without line ends costs no more memory than a
// short one.
#pragma once

#include "davStreams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dav {

enum class TMailEncoding : uint8_t { UU, XX, Base64, QuotedPrintable };

// The longest line kept; the rest of a longer line is dropped.
constexpr size_t kMailMaxLine = 4096;

// The lines of a stream from its start, without CR or LF.
class TMailLines {
  public:
    explicit TMailLines(TStream32& s);
    // The next line, its offset and its length in the file (line ends included); false at the end
    // of the data, or when it could not be read (Failed).
    bool Next(std::string& line, int64_t& offset, int64_t& length);
    bool Failed() const { return failed_; }
    int64_t Position() const { return pos_; }

  private:
    TStream32& s_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, have_ = 0;
    int64_t pos_ = 0, size_ = 0;
    bool failed_ = false;
};

// Calls line for every line of the stream from its start (without CR or LF), with its offset and
// length in the file; false when the stream could not be read to its end or stop said so.
bool ForEachMailLine(
    TStream32& s, const std::function<bool(const std::string& line, int64_t offset, int64_t length)>& line);

// A name from a header or a begin line: its last part only; empty when it is no file name.
std::string MailBaseName(const std::string& raw);

// Whether a first data line is XX rather than UU: a full line says so by its count character ("M"
// or "h"); a shorter one by the alphabet under which it is well formed, UU when both fit. False in
// known when it fits neither.
bool LineIsXX(const std::string& line, bool& known);

// Appends one UU or XX line's bytes; false when it is not a data line of that alphabet (a
// character outside it, or fewer characters than its count asks for).
bool DecodeUULine(const std::string& line, bool xx, std::string& out);

// A 64-character alphabet as a map from character to value (-1 outside it; the first of a repeated
// character wins); false when the table is not 64 printable characters.
bool MakeTableMap(const std::string& table, int8_t (&map)[256]);

// Quoted-printable across lines: "=XX" is a byte, a line ending in "=" goes on in the next, any
// other line end is a line feed. The line end before a MIME boundary belongs to the boundary, so
// the last one is held back until the next line shows it is data.
class TQuotedPrintableDecoder {
  public:
    void Line(const std::string& line, std::string& out);
    // The data ran to the end of the mail: the held line end is the file's.
    void Finish(std::string& out);

  private:
    bool pendingBreak_ = false;
};

// Base64 across lines: blanks pass, "=" ends the data.
class TBase64Decoder {
  public:
    // Appends the line's bytes; false for a character outside the alphabet.
    bool Line(const std::string& line, std::string& out);
    // The data ended on a whole group (or its padding).
    bool Whole() const { return count_ == 0; }

  private:
    uint32_t bits_ = 0;
    int count_ = 0;
    bool padded_ = false;
};

// One section's data lines to bytes: UU or XX (the first data line tells which) or Base64.
struct TMailSection;

class TMailLineDecoder {
  public:
    explicit TMailLineDecoder(TMailEncoding encoding = TMailEncoding::UU) : encoding_(encoding) {}
    // With the section's own alphabet when it brought a table.
    explicit TMailLineDecoder(const TMailSection& section);
    // Appends the line's bytes; blank lines give none. False when it is no data line.
    bool Line(const std::string& line, std::string& out);
    TMailEncoding Encoding() const { return encoding_; }
    // The data ended where it may end (Base64: on a whole group).
    bool Whole() const { return base64_.Whole(); }
    // The section ran to the end of its mail (not to a boundary or an end line) and its last line
    // had a line end.
    void FinishAtEnd(std::string& out) {
        if (encoding_ == TMailEncoding::QuotedPrintable) qp_.Finish(out);
    }

  private:
    TMailEncoding encoding_;
    bool decided_ = false;
    bool table_ = false;
    int8_t map_[256] = {};
    TBase64Decoder base64_;
    TQuotedPrintableDecoder qp_;
};

struct TMailSection {
    std::string Name;
    TMailEncoding Encoding = TMailEncoding::UU; // UU until the first data line tells UU from XX
    bool Mime = false;                          // a MIME part, else a begin line's section
    int64_t Offset = 0;                         // of its begin line, or of its first data line
    std::string Table;                          // a "table" block's 64-character alphabet
    int64_t Size = -1;                          // the decoded size a MIME part declares
};

// Finds the sections: "begin" (UU or XX, up to "end"; after a "table" block in its alphabet),
// "begin-base64" (up to "===="), MIME parts in Base64 or quoted-printable that name a file (up to
// their boundary, taken from the Content-Type headers), and Base64 parts that uuenview writes with
// a "_=_ Part n of m of file name" header and no begin line (up to the end of the last part).
class TMailScanner {
  public:
    struct TEvents {
        std::function<void(const TMailSection&)> Begin;
        std::function<void(const std::string& line)> Data;
        // complete: the section's own end was seen (or a MIME part ran to the end of the mail).
        std::function<void(int64_t end, bool complete)> End;
    };
    explicit TMailScanner(TEvents events) : ev_(std::move(events)) {}

    void Line(const std::string& raw, int64_t offset, int64_t length);
    // The input ended at end. With more to come (the next volume), an open section stays open.
    void Finish(int64_t end);
    bool InSection() const {
        return mode_ == TMode::UU || mode_ == TMode::Base64Begin || mode_ == TMode::MimeBody ||
               mode_ == TMode::Base64Part;
    }
    // The open section may end with its input: a MIME body, or the last of uuenview's parts.
    bool MayEndAtEof() const {
        return mode_ == TMode::MimeBody || (mode_ == TMode::Base64Part && part_ >= parts_);
    }

  private:
    enum class TMode { Text, UU, Base64Begin, MimeHeaders, MimeBody, Table, Base64Part };
    bool PartHeader(const std::string& line);

  public:
    // This file said it is one volume of a split ZIP with more volumes after it.
    bool MoreVolumes() const { return volume_ > 0 && volume_ < volumes_; }
    // The next file begins: with its headers, as a mail does.
    void NextFile();

  private:
    bool IsBoundary(const std::string& line) const;
    void FileHeader();
    void EndHeaders(int64_t next);

    TEvents ev_;
    TMode mode_ = TMode::MimeHeaders; // a mail starts with its headers
    std::string header_, type_, disposition_, encoding_;
    std::vector<std::string> boundaries_;
    std::string table_, tableLines_;
    int part_ = 0, parts_ = 0;
    int volume_ = 0, volumes_ = 0;
    std::string partName_;
};

} // namespace dav
