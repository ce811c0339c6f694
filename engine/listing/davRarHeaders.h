// RAR's block headers, read by the engine itself: the listing needs packed sizes, CRCs, methods and
// the volume chain, which the decoding library does not give. RAR 1.5 to 4 ("Rar!" 1A 07 00) and
// RAR 5 ("Rar!" 1A 07 01 00) are both read. Every size and count is bounded by the file: a header
// that does not fit or fails its CRC ends the walk with 25114.
#pragma once

#include "davBase.h"

#include <functional>
#include <string>
#include <vector>

namespace dav {

struct TRarEntry {
    std::string Name; // UTF-8, '/' separated
    std::string RawName;
    int64_t HeaderOffset = 0;
    int Volume = 0; // where the entry starts
    int64_t PackedSize = 0, UnpackedSize = 0;
    uint32_t Crc = 0;
    bool HasCrc = true;
    TDateTime Date = kDateTime1980;
    uint32_t DosDate = 0;
    uint32_t Attributes = 0; // DOS attributes: 0x10 folder, 0x01 read-only, 0x20 archive
    uint32_t UnixMode = 0;   // permission bits when a Unix host stored them
    uint8_t Method = '0';    // '0' stored to '5' best, in both generations
    uint8_t Version = 0;     // the version needed to unpack, as RAR 4 numbers it (RAR 5: 50)
    bool Dir = false, Encrypted = false, Solid = false, Link = false;
    bool SplitBefore = false, SplitAfter = false;
};

// What one volume's walk found.
struct TRarVolumeInfo {
    bool Rar5 = false, IsVolume = false, NewNaming = false, HasNext = false;
    bool HeadersEncrypted = false, Solid = false, SawEnd = false;
    int ErrorCode = 0; // 0 when every header read
    std::string ErrorDetail;
};

// Where the signature is, searching from start through the first megabyte (self-extractors); -1.
int64_t FindRarSignature(TStream32& stream, int64_t start);

// Walks one volume from its signature; onEntry gets every file header, in order, split parts as
// they are, and answers false to stop.
TRarVolumeInfo WalkRarVolume(TStream32& stream, int64_t start,
                             const std::function<bool(const TRarEntry&)>& onEntry);

// The volume after current: "name.partN.rar" counts N on (keeping its width), else ".rar" becomes
// ".r00" and ".rNN" goes to NN + 1.
std::string NextRarVolumeName(const std::string& current, bool newNaming);

// A whole set: the first volume from the stream, each later one asked for through askVolume
// (the name proposed, the volume number; false when none was given) and read from its file.
// onEntry gets each entry once, its split parts joined: packed sizes added, the last part's CRC.
struct TRarSet {
    std::vector<std::string> Volumes;
    bool HeadersEncrypted = false, Solid = false;
    int ErrorCode = 0;
    std::string ErrorDetail, ErrorVolume;
};
TRarSet WalkRarSet(const std::string& firstName, TStream32& first, int64_t start,
                   const std::function<bool(std::string& name, int number)>& askVolume,
                   const std::function<void(const TRarEntry&)>& onEntry,
                   const std::function<bool()>& cancelled);

} // namespace dav
