#include "ZipBuilder.h"

#include "davBase.h"

namespace testutil {

std::string ExtraBlock(uint16_t id, const std::string& data) {
    std::string s(4, '\0');
    dav::PutLE16(reinterpret_cast<uint8_t*>(s.data()), id);
    dav::PutLE16(reinterpret_cast<uint8_t*>(s.data()) + 2, static_cast<uint16_t>(data.size()));
    return s + data;
}

ZipEntrySpec ZipEntry(const std::string& name, const std::string& data, uint16_t madeBy) {
    ZipEntrySpec e;
    e.name = name;
    e.data = data;
    e.versionMadeBy = madeBy;
    return e;
}

std::vector<uint8_t> BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment) {
    std::vector<uint8_t> zip;
    auto append = [&](const std::string& s) { zip.insert(zip.end(), s.begin(), s.end()); };
    std::vector<dav::TCentralFileHeader> centrals;
    for (const auto& e : entries) {
        dav::TLocalFileHeader l;
        l.VersionNeeded = 20;
        l.GeneralFlags = e.flags;
        l.CompressionMethod = e.method;
        l.LastModTime = e.dosTime;
        l.LastModDate = e.dosDate;
        l.Crc32 = e.crc ? *e.crc : dav::Crc32(e.data.data(), e.data.size());
        l.CompressedSize = static_cast<uint32_t>(e.data.size());
        l.UncompressedSize = e.uncompressedSize ? *e.uncompressedSize : static_cast<uint32_t>(e.data.size());
        l.FileNameLength = static_cast<uint16_t>(e.name.size());
        l.ExtraFieldLength = static_cast<uint16_t>(e.extra.size());
        dav::TCentralFileHeader c;
        c.VersionMadeBy = e.versionMadeBy;
        c.VersionNeeded = l.VersionNeeded;
        c.GeneralFlags = l.GeneralFlags;
        c.CompressionMethod = l.CompressionMethod;
        c.LastModTime = l.LastModTime;
        c.LastModDate = l.LastModDate;
        c.Crc32 = l.Crc32;
        c.CompressedSize = l.CompressedSize;
        c.UncompressedSize = l.UncompressedSize;
        c.FileNameLength = l.FileNameLength;
        c.ExtraFieldLength = l.ExtraFieldLength;
        c.ExternalAttributes = e.externalAttr;
        c.RelativeOffsetOfLocalHeader = static_cast<uint32_t>(zip.size());
        centrals.push_back(c);
        const size_t at = zip.size();
        zip.resize(at + dav::TLocalFileHeader::kSize);
        l.Serialize(&zip[at]);
        append(e.name);
        append(e.extra);
        append(e.data);
    }
    const size_t cdStart = zip.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = zip.size();
        zip.resize(at + dav::TCentralFileHeader::kSize);
        centrals[i].Serialize(&zip[at]);
        append(entries[i].name);
        append(entries[i].extra);
    }
    dav::TEndOfCentralDir end;
    end.EntriesOnThisDisk = end.TotalEntries = static_cast<uint16_t>(entries.size());
    end.CentralDirSize = static_cast<uint32_t>(zip.size() - cdStart);
    end.CentralDirOffset = static_cast<uint32_t>(cdStart);
    end.CommentLength = static_cast<uint16_t>(comment.size());
    const size_t at = zip.size();
    zip.resize(at + dav::TEndOfCentralDir::kSize);
    end.Serialize(&zip[at]);
    append(comment);
    return zip;
}

} // namespace testutil
