#include "platform/CodePage.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <iconv.h>

namespace dav::platform {

namespace {

// iconv descriptors are not safe to share between threads, so each thread keeps its own few.
class TIconvCache {
  public:
    ~TIconvCache() {
        for (auto& e : entries_) iconv_close(e.cd);
    }

    iconv_t Get(const char* from, const char* to) {
        for (auto& e : entries_) {
            if (e.from == from && e.to == to) {
                iconv(e.cd, nullptr, nullptr, nullptr, nullptr); // back to the initial shift state
                return e.cd;
            }
        }
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
        if (entries_.size() >= kMaxEntries) {
            iconv_close(entries_.front().cd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({from, to, cd});
        return cd;
    }

  private:
    static constexpr size_t kMaxEntries = 8;
    struct TEntry {
        std::string from, to;
        iconv_t cd;
    };
    std::vector<TEntry> entries_;
};

thread_local TIconvCache tIconvCache;

bool StartsWithNoCase(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// How many bytes to drop at an unconvertible spot: a whole character where the unit size is known,
// so the rest of the text stays aligned.
size_t SkipLength(const char* from, const char* p, size_t left) {
    if (StartsWithNoCase(from, "UTF-8") || StartsWithNoCase(from, "UTF8")) {
        size_t n = 1;
        while (n < left && n < 4 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) ++n;
        return n;
    }
    size_t unit = 1;
    if (StartsWithNoCase(from, "UTF-16") || StartsWithNoCase(from, "UCS-2")) unit = 2;
    if (StartsWithNoCase(from, "UTF-32") || StartsWithNoCase(from, "UCS-4")) unit = 4;
    return unit < left ? unit : left;
}

std::mutex gOemMutex;
std::string gOemCodePage = "CP437";

// Windows-1252 characters for bytes 0x80..0x9F. The five bytes the code page leaves undefined
// keep their C1 code point, so every byte converts and the text can be mapped back.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string ConvertCodePage(std::string_view text, const char* from, const char* to, bool* ok) {
    bool allOk = true;
    std::string out;
    iconv_t cd = tIconvCache.Get(from, to);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        if (ok) *ok = false;
        return out;
    }

    std::vector<char> buf(text.size() * 2 + 16);
    char* in = const_cast<char*>(text.data()); // iconv does not write through its input pointer
    size_t inLeft = text.size();
    bool flushing = false;
    for (;;) {
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        size_t r =
            flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft) : iconv(cd, &in, &inLeft, &dst, &dstLeft);
        int err = errno;
        out.append(buf.data(), buf.size() - dstLeft);
        if (r != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (err == E2BIG) {
            if (buf.size() - dstLeft == 0) buf.resize(buf.size() * 2);
            continue;
        }
        allOk = false;
        if (err == EILSEQ && !flushing) {
            size_t skip = SkipLength(from, in, inLeft);
            in += skip;
            inLeft -= skip;
            continue;
        }
        // A truncated character at the end, or a failure while flushing: nothing more to convert.
        if (flushing) break;
        inLeft = 0;
        flushing = true;
    }
    if (ok) *ok = allOk;
    return out;
}

void SetOemCodePage(const std::string& name) {
    std::lock_guard<std::mutex> lock(gOemMutex);
    gOemCodePage = name.empty() ? "CP437" : name;
}

std::string OemCodePage() {
    std::lock_guard<std::mutex> lock(gOemMutex);
    return gOemCodePage;
}

std::string OemToUtf8(std::string_view text) {
    return ConvertCodePage(text, OemCodePage().c_str(), "UTF-8");
}

std::string Utf8ToOem(std::string_view text, bool* ok) {
    return ConvertCodePage(text, "UTF-8", OemCodePage().c_str(), ok);
}

std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // Names are mostly ASCII: eight bytes are passed at a time while none has its top bit.
        uint64_t word;
        if (n - i >= 8 && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
            continue;
        }
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t c;
        char32_t minimum;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, c = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, c = b & 0x0F, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, c = b & 0x07, minimum = 0x10000;
        } else {
            return false; // continuation byte, overlong lead C0/C1, or lead above U+10FFFF
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace dav::platform
