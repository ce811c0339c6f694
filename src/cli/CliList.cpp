#include "cli/CliList.h"

#include "davBase.h"

#include <cinttypes>

namespace cli {

std::string TsvEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// The message that tells why a file is no archive we can list.
int NoArchiveMessage(dav::TArcType type, const std::string& path) {
    switch (type) {
    case dav::atFileOpenErr: return dav::E_OPEN_FILE;
    case dav::atUnsupported: return 25244;
    default: return dav::FileExists(path) ? 25328 : 25192;
    }
}

} // namespace

int RunList(const CliOptions& options, std::FILE* out, std::FILE* err) {
    dav::TZipCommon archive;
    archive.SetArchiveFile(options.Archive);
    const dav::TArcType type = archive.ArcType();
    const std::string name = dav::ArcTypeDisplayName(type);
    if (options.Tsv)
        std::fprintf(out, "A\t%s\t%" PRId64 "\n", TsvEscape(name).c_str(), archive.ArchiveOffset());
    else
        std::fprintf(out, "Archive: %s\nType:    %s\nOffset:  %" PRId64 "\n", options.Archive.c_str(), name.c_str(),
                     archive.ArchiveOffset());
    if (!dav::IsArchiveType(type)) {
        const int code = NoArchiveMessage(type, options.Archive);
        std::fprintf(err, "kestrafil-cli: %s: %s (%d)\n", options.Archive.c_str(), dav::MessageText(code), code);
        return 2;
    }
    return 0;
}

} // namespace cli
