#include "platform/TempNames.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dav::platform {

namespace {

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void StripTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// Creates the folder and its missing parents; new ones are owner-only since they hold temporary data.
bool MakeFolders(const std::string& path) {
    if (path.empty() || IsFolder(path)) return !path.empty();
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    return IsFolder(path);
}

// The template for the mk*temp calls, or empty when the folder cannot be had.
std::string MakeTemplate(const std::string& folder, const std::string& prefix) {
    if (prefix.find('/') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    std::string dir = folder.empty() ? SystemTempDir() : folder;
    StripTrailingSlashes(dir);
    if (!MakeFolders(dir)) return {};
    if (dir != "/") dir += '/';
    return dir + (prefix.empty() ? "dav" : prefix) + "XXXXXX";
}

} // namespace

std::string SystemTempDir() {
    const char* env = getenv("TMPDIR");
    if (env && *env) {
        std::string dir = env;
        if (IsFolder(dir)) {
            StripTrailingSlashes(dir);
            return dir;
        }
    }
    return "/tmp";
}

int CreateTempFile(const std::string& folder, const std::string& prefix, std::string& path) {
    std::string tmpl = MakeTemplate(folder, prefix);
    if (tmpl.empty()) return -1;
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    path = tmpl;
    return fd;
}

std::string CreateTempFolder(const std::string& folder, const std::string& prefix) {
    std::string tmpl = MakeTemplate(folder, prefix);
    if (tmpl.empty() || !mkdtemp(tmpl.data())) return {};
    return tmpl;
}

} // namespace dav::platform
