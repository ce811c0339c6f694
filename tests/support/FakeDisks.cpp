#include "FakeDisks.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testutil {

FakeDisks::FakeDisks(std::string root) : root_(std::move(root)), drive_(root_ + "/drive") {}

std::string FakeDisks::FolderOf(int index) const {
    return index == current_ ? drive_ : root_ + "/disk" + std::to_string(index);
}

int FakeDisks::AddDisk(int64_t capacity, const std::string& label) {
    Disk d;
    d.Capacity = capacity;
    d.Label = label;
    d.Serial = 0x5EED0000u + static_cast<uint32_t>(disks_.size());
    disks_.push_back(d);
    const int index = static_cast<int>(disks_.size()) - 1;
    fs::create_directories(FolderOf(index));
    return index;
}

void FakeDisks::Eject() {
    if (current_ < 0) return;
    const int was = current_;
    current_ = -1;
    fs::rename(drive_, FolderOf(was));
}

void FakeDisks::Insert(int index) {
    if (index == current_) return;
    if (index < 0 || static_cast<size_t>(index) >= disks_.size()) throw std::out_of_range("no such disk");
    Eject();
    fs::rename(FolderOf(index), drive_);
    current_ = index;
}

int64_t FakeDisks::Used() const {
    int64_t used = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(drive_, ec))
        if (f.is_regular_file()) used += static_cast<int64_t>(f.file_size());
    return used;
}

bool FakeDisks::HasMedium(const std::string&) {
    return current_ >= 0;
}

bool FakeDisks::Query(const std::string&, dav::platform::TDriveInfo& info, std::string& error) {
    if (current_ < 0) {
        error = "no disk in the drive";
        return false;
    }
    const Disk& d = disks_[static_cast<size_t>(current_)];
    info = {};
    info.Root = drive_;
    info.Device = "/dev/fd0";
    info.Label = d.Label;
    info.FileSystem = "vfat";
    info.Serial = d.Serial;
    info.DriveType = dav::platform::dtRemovable;
    info.TotalBytes = d.Capacity;
    info.FreeBytes = std::max<int64_t>(d.Capacity - Used(), 0);
    info.ReadOnly = d.WriteProtected;
    return true;
}

bool FakeDisks::SetLabel(const std::string&, const std::string& label, std::string& error) {
    if (current_ < 0 || disks_[static_cast<size_t>(current_)].WriteProtected) {
        error = "the disk is write-protected";
        return false;
    }
    disks_[static_cast<size_t>(current_)].Label = label;
    return true;
}

} // namespace testutil
