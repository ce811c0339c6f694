// The TAR writer, on the driver's full run: new entries from files and folders, kept entries of
// an existing TAR copied block for block (whatever tool made them: the one header reader folds in
// their long names, pax records and base-256 numbers), dropped ones left out, renamed ones given
// new headers in front of their old data. Entries carry what GNU tar stores: the file's
// permission bits, owner and group (ids and names), modification time, its name as raw bytes.
//
// TTarGZ and TTarBZ write the same TAR into an exclusive temporary file beside the archive (an
// existing archive decompressed into it first, so that it can be updated), then compress it
// into a second temporary file that replaces the archive.
#pragma once

#include "davCompress.h"

#include <map>

namespace dav {

class TTar : public TCompBase {
  public:
    TTar();
    bool SupportsMethod(TCompressMethod method) const override;

  protected:
    std::string OwnExt() const override { return ".tar"; }
    void ReadDirectory(TStream32& old, int64_t size, TCompressHeaderObj& list) override;
    void CompressEntry(TStream32& out, TCompressFileInfo& entry) override;
    void CopyEntry(TStream32& old, TStream32& out, TCompressFileInfo& entry) override;
    void WriteDirectory(TStream32& out, TCompressHeaderObj& list) override;

  private:
    void CopyRenamed(TStream32& old, TStream32& out, TCompressFileInfo& entry);
    std::string UserName(uid_t uid);
    std::string GroupName(gid_t gid);
    std::map<uid_t, std::string> FUsers;
    std::map<gid_t, std::string> FGroups;
    std::vector<uint8_t> FBuffer;
};

// A TAR inside one compressed stream.
class TTarStreamed : public TTar {
  public:
    size_t ClaimsName(const std::string& lowerName) const override;
    // Threads that compress: 0 takes one per processor, 1 compresses on the caller's thread.
    DAV_PROPERTY(int, Threads, 0)

  protected:
    void Run() override;
    void Committed(const TCompressHeaderObj& list) override;
    // Decodes the existing archive into the descriptor; false when it is not of this kind.
    virtual bool Unpack(const std::string& archive, int outFd) = 0;
    // Encodes the finished TAR (read from inFd) into outFd; false when the output failed.
    virtual bool Pack(int inFd, int outFd, const std::string& storedName, int64_t mtime) = 0;
    // Every suffix this kind is known by, the writer's own extension first.
    virtual std::vector<std::string> Suffixes() const = 0;

  private:
    TCompressHeaderObj FMoved;
};

class TTarGZ : public TTarStreamed {
  public:
    TTarGZ();
    bool SupportsMethod(TCompressMethod method) const override;

  protected:
    std::string OwnExt() const override { return ".tgz"; }
    bool Unpack(const std::string& archive, int outFd) override;
    bool Pack(int inFd, int outFd, const std::string& storedName, int64_t mtime) override;
    std::vector<std::string> Suffixes() const override { return {".tgz", ".tar.gz"}; }
};

class TTarBZ : public TTarStreamed {
  public:
    TTarBZ();
    bool SupportsMethod(TCompressMethod method) const override;
    // The BZip2 block size in units of 100 KB, 1 to 9.
    DAV_PROPERTY(int, CompressLevel, 9)
  protected:
    std::string OwnExt() const override { return ".tbz"; }
    bool Unpack(const std::string& archive, int outFd) override;
    bool Pack(int inFd, int outFd, const std::string& storedName, int64_t mtime) override;
    std::vector<std::string> Suffixes() const override { return {".tbz", ".tbz2", ".tar.bz2", ".tb2"}; }
};

} // namespace dav
