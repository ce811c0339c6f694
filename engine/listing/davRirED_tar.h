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

// Reports every member the source holds; a damaged header or data cut short after some members
// reports the message and keeps what was listed.
void ListTarMembers(TRirED& r, TListingTarSource& source);

// True when the first block is a TAR header with a valid sum.
bool LooksLikeTar(const uint8_t* block, int64_t length);

} // namespace dav
