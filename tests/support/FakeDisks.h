// Removable disks without hardware: each disk is a folder with a label, a size and a serial, and
// one of them at a time sits in the drive, a fixed folder whose path the engine writes to. Putting
// a disk in moves the one in the drive back to its own folder and moves the new one in.
#pragma once

#include "platform/DriveInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testutil {

class FakeDisks : public dav::platform::TDriveProvider {
  public:
    struct Disk {
        std::string Label;
        int64_t Capacity = 0;
        bool WriteProtected = false;
        uint32_t Serial = 0;
    };
    // Disks live under root; the drive is root + "/drive".
    explicit FakeDisks(std::string root);
    // Adds a blank disk; its index.
    int AddDisk(int64_t capacity, const std::string& label = {});
    void Insert(int index);
    void Eject();
    int Current() const { return current_; }
    const std::string& Drive() const { return drive_; }
    Disk& At(int index) { return disks_.at(static_cast<size_t>(index)); }
    // The folder that holds a disk's files, whether or not it is in the drive.
    std::string FolderOf(int index) const;
    size_t Count() const { return disks_.size(); }
    // Bytes used by the files of the disk in the drive.
    int64_t Used() const;

    bool HasMedium(const std::string& path) override;
    bool Query(const std::string& path, dav::platform::TDriveInfo& info, std::string& error) override;
    bool SetLabel(const std::string& path, const std::string& label, std::string& error) override;

  private:
    std::string root_, drive_;
    std::vector<Disk> disks_;
    int current_ = -1;
};

} // namespace testutil
