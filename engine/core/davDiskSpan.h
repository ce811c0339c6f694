// The disks of a ZIP set spanned over removable media: asks the host for the last, the first and
// each next disk until the one in the drive is the one wanted.
#pragma once

#include "davBase.h"

namespace dav {

// Requests the disks of a set spanned over removable media.
class TDiskSpannObj {
  public:
    enum TRequest { rqLastDisk = 0, rqFirstDisk = 1, rqNextDisk = 2 };
    explicit TDiskSpannObj(TZipCommon& owner) : owner_(owner) {}
    // False (and the owner's cancel flag set) when the host cancelled or no event is assigned.
    bool RequestLastDisk();
    bool RequestDisk(int diskNumber, int64_t expectedOffset);
    TRequest State() const { return state_; }
    int DiskCounter() const { return diskCounter_; }

  private:
    bool Accepts(int diskNumber, int64_t expectedOffset);
    TZipCommon& owner_;
    TRequest state_ = rqLastDisk;
    int diskCounter_ = 0;
};

} // namespace dav
