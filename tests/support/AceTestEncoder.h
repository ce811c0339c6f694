// A small ACE 1.0 encoder for the tests, never for the engine: no tool here writes compressed ACE
// data, so the decoder is checked on what this writes, and this is checked by unace (which reads
// ACE 1.x). It finds matches greedily through a hash chain, and can put ACE 2.0 mode changes
// (delta, x86 code, sound, pictures, or any raw mode byte) between stretches of data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace acetest {

// ACE's bit order: most significant bit first, into 32-bit words stored little-endian.
class BitWriter {
  public:
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            word_ = (word_ << 1) | ((value >> i) & 1);
            if (++bits_ == 32) Flush();
        }
    }
    // The bits so far, the last word filled with zeros.
    std::string Finish() {
        if (bits_ > 0) {
            word_ <<= 32 - bits_;
            bits_ = 32;
            Flush();
        }
        return out_;
    }

  private:
    void Flush() {
        for (int i = 0; i < 4; ++i) out_ += static_cast<char>((word_ >> (8 * i)) & 0xFF);
        word_ = 0;
        bits_ = 0;
    }
    std::string out_;
    uint32_t word_ = 0;
    int bits_ = 0;
};

// A stretch of an entry's data in one mode. Mode 0 is plain LZ77; 1 delta (Dist planes, the
// stretch split in blocks of Len bytes, Len a multiple of Dist); 2 x86 code (ExeMode 0: 16-bit
// targets, else 32-bit); 3 to 6 sound (8-bit, 16-bit, and the two 32-bit layouts); 7 a picture
// (Picture below); other modes are written as their mode byte alone, with no data after. Two
// sound or picture stretches of the same mode are never next to each other.
struct Segment {
    Segment(uint8_t mode, std::string data, uint32_t dist = 0, uint32_t len = 0, uint8_t exeMode = 1)
        : Mode(mode), Data(std::move(data)), Dist(dist), Len(len), ExeMode(exeMode) {}
    // Rows of width bytes, each pixel's planes side by side; planes after the first are sent as
    // they are (filter 0), less the plane before (1) or less 11/16 of it (2). Only the last
    // stretch of an entry may end in a part row.
    static Segment Picture(std::string data, uint32_t width, uint32_t planes, uint8_t filter = 0) {
        Segment s(7, std::move(data));
        s.Width = width;
        s.Planes = planes;
        s.Filter = filter;
        return s;
    }
    uint8_t Mode = 0;
    std::string Data;
    uint32_t Dist = 0, Len = 0;
    uint8_t ExeMode = 1;
    uint32_t Width = 0, Planes = 0;
    uint8_t Filter = 0;
};

// The packed data of one entry: mode changes only when there is more than one segment or the
// first is not plain. history: the raw LZ77 bytes of the solid entries before (matches may reach
// into them); the entry's own raw bytes are added to it.
std::string Encode(const std::vector<Segment>& segments, int dicBits, std::string* history = nullptr,
                   size_t maxBlock = 32767);

struct File {
    File(std::string name, std::string data, bool folder = false, bool encrypted = false,
         std::vector<Segment> segments = {})
        : Name(std::move(name)), Data(std::move(data)), Folder(folder), Encrypted(encrypted),
          Segments(std::move(segments)) {}
    std::string Name;
    std::string Data;
    bool Folder = false;
    bool Encrypted = false;        // flagged so; the data are stored as they are
    std::vector<Segment> Segments; // ACE 2.0 data in place of Data when not empty
};

struct Options {
    uint8_t Method = 1; // 0 stored, 1 LZ77, 2 with 2.0 segments
    int DicBits = 15;
    bool Solid = false;
};

// A whole archive; volumeSize > 0 cuts it into volumes of about that many packed bytes each,
// an entry going on from one volume into the next.
std::vector<std::string> BuildArchive(const std::vector<File>& files, const Options& options,
                                      size_t volumeSize = 0);

// The raw CRC-32 register that ACE stores.
uint32_t AceCrc(const std::string& data);

} // namespace acetest
