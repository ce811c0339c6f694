// What the readers of the header-chain formats (LHA, ARJ, ARC, ZOO, BH, HA) share: reading at a
// position, offering an entry to the selection, and the one way a walk ends on a damaged header.
#pragma once

#include "davRirED.h"

#include <string>
#include <string_view>

namespace dav::walk {

inline bool ReadAt(TStream32& s, int64_t pos, void* buf, int64_t count) {
    return pos >= 0 && s.Seek(pos, soBeginning) == pos && s.Read(buf, count) == count;
}

// Stored names: DOS-hosted ones are OEM text, the others UTF-8 when valid.
inline std::string ShownName(std::string_view stored, bool dosHosted) {
    return DecodeStoredName(stored, dosHosted ? 0 : 0x300, 0);
}

// The name up to its first zero byte, within n bytes.
inline std::string_view ZeroEnded(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return {reinterpret_cast<const char*>(p), len};
}

// Raises OnReadFile and reports the entry when selected. Folders are named without their slash:
// the report adds it. A listed folder is counted as ZIP and TAR count theirs, so that every
// reported entry has its own number.
inline void Offer(TRirED& r, TEntryFields& e, int64_t offset, bool isDir) {
    while (e.EntryName.size() > 1 && e.EntryName.back() == '/') e.EntryName.pop_back();
    if (isDir) e.ExternalAttr |= 0x10;
    if (e.VolumeName.empty()) e.VolumeName = r.ArchiveFile();
    r.RaiseReadFile(e.EntryName);
    if (r.SimpleSelected(e.EntryName)) r.ReportEntry(e, offset, isDir, true);
}

// A header that is not what the format requires: what was listed stands, the rest is lost.
inline void BadHeader(TRirED& r, int64_t pos) {
    r.ReportError(r.ArchiveFile(), "bad header at offset " + std::to_string(pos), E_BAD_HEADER, "0");
}

} // namespace dav::walk
