// The TAR member listing, shared by plain TAR files and the TAR inside a GZip or BZip2 file.
#pragma once

#include "davRirED.h"
#include "davTarHeader.h"

namespace dav {

// A source that can say why it stopped: 0 when its data simply ended, else a message number.
class TListingTarSource : public TTarSource {
  public:
    virtual int ErrorCode() const { return 0; }
};

// The archive file itself, read forward; a skip past its end is data cut short.
class TTarFileSource : public TListingTarSource {
  public:
    TTarFileSource(TStream32& s, int64_t start) : s_(s), pos_(start), size_(s.Size()) {}
    int64_t Read(void* buffer, int64_t count) override {
        if (s_.Seek(pos_, soBeginning) != pos_) return -1;
        const int64_t got = s_.Read(buffer, count);
        if (got > 0) pos_ += got;
        return got;
    }
    bool Skip(uint64_t count) override {
        if (count > static_cast<uint64_t>(size_ - pos_)) {
            pos_ = size_;
            return false;
        }
        pos_ += static_cast<int64_t>(count);
        return true;
    }

  private:
    TStream32& s_;
    int64_t pos_;
    int64_t size_;
};

// Reports every member the source holds; a damaged header or data cut short after some members
// reports the message and keeps what was listed.
void ListTarMembers(TRirED& r, TListingTarSource& source);

// True when the first block is a TAR header with a valid sum.
bool LooksLikeTar(const uint8_t* block, int64_t length);

} // namespace dav
