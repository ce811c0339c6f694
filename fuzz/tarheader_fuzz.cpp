// libFuzzer harness: walks one input with the TAR header reader, reading part of every entry's
// data and passing over the rest, as the listing and the extractor do.
#include "davTarHeader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

volatile uint64_t gSink;

class InputSource : public dav::TTarSource {
  public:
    InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t Read(void* buffer, int64_t count) override {
        const size_t n = std::min<size_t>(static_cast<size_t>(count), size_ - pos_);
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return static_cast<int64_t>(n);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputSource source(data, size);
    dav::TTarReader reader(source);
    dav::TTarEntry e;
    uint64_t last = 0;
    uint8_t buf[300];
    while (reader.Next(e) == dav::TTarStatus::Entry) {
        // Each entry takes a block of its own: a walk that stands still or goes back is a fault.
        if (reader.Position() <= last || reader.Position() > size) std::abort();
        last = reader.Position();
        uint64_t h = gSink;
        for (unsigned char c : e.Name) h = (h ^ c) * 0x100000001B3ull;
        for (unsigned char c : e.LinkName) h = (h ^ c) * 0x100000001B3ull;
        h ^= e.Size ^ static_cast<uint64_t>(e.MTime) ^ e.Mode ^ e.Uid ^ e.Gid ^ e.DevMajor ^ e.DevMinor;
        h ^= static_cast<uint64_t>(e.Kind) ^ e.HeaderOffset ^ e.DataOffset;
        if (e.Size & 1) {
            const int64_t got = reader.ReadData(buf, sizeof buf);
            if (got > static_cast<int64_t>(sizeof buf) || (got >= 0 && static_cast<uint64_t>(got) > e.Size))
                std::abort();
        }
        gSink = h;
    }
    return 0;
}
