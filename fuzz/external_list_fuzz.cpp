// libFuzzer harness: the lines of the external archiver's output, which carry names and sizes
// taken from archives nobody vouches for, through every parser that reads them. A name found must
// be a piece of the line it came from.
#include "tools/davExternalArchiver.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const dav::TExternalListing listing = dav::ParseExternalList(lines);
    for (const dav::TExternalEntry& e : listing.Entries)
        if (e.Name.size() > text.size()) std::abort();
    for (const std::string& line : lines) {
        if (dav::ExtractedName(line).size() > line.size() || dav::TestedName(line).size() > line.size())
            std::abort();
    }
    for (const std::string& message : dav::ParseExternalMessages(lines)) {
        dav::ExternalMessageCode(message);
        dav::MessageEntry(message, [](const std::string& name) { return !name.empty(); });
    }
    return 0;
}
