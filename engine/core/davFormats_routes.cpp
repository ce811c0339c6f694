// Which side serves an archive: the engine where its table has a reader or an extractor, the
// external archiver for the rest.
#include "davFormats.h"

#include "davGbls.h"

#include <algorithm>

#include <sys/stat.h>

namespace dav {

const std::vector<std::string>& ExternalExtensions() {
    static const std::vector<std::string> exts = {".hxs",  ".chm", ".deb", ".dmg",
                                                  ".lzma", ".msi", ".rpm", ".wim"};
    return exts;
}

bool HasExternalExtension(const std::string& fileName) {
    const std::string ext = LowerCase(ExtractFileExt(fileName));
    const auto& exts = ExternalExtensions();
    return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

namespace {
TFormatRoute Route(TArcType type, const std::string& fileName, bool engineServes) {
    if (type == atFileOpenErr || fileName.empty() || !FileExists(fileName)) return frNone;
    const TFormat& f = FormatOf(type);
    if (IsArchiveType(type) && engineServes && !HasExternalExtension(fileName) &&
        !(f.NeedsExternal && f.NeedsExternal(fileName)))
        return frEngine;
    return frExternal;
}
} // namespace

TFormatRoute ListingRoute(TArcType type, const std::string& fileName) {
    return Route(type, fileName, FormatOf(type).MakeReader != nullptr);
}

TFormatRoute ExtractRoute(TArcType type, const std::string& fileName) {
    return Route(type, fileName, FormatOf(type).MakeExtractor != nullptr);
}

int NoArchiveMessage(TArcType type, const std::string& fileName) {
    if (DirExists(fileName)) return 25110; // "File is a directory"
    if (type == atFileOpenErr) return E_OPEN_FILE;
    if (IsArchiveType(type) || type == atUnsupported) return 25244;
    return FileExists(fileName) ? 25328 : 25192;
}

std::string NoArchiveReason(const std::string& fileName) {
    struct stat st;
    if (::stat(fileName.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    return "not a regular file";
}

} // namespace dav
