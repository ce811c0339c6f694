#include "davCrypt.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include <sys/random.h>

namespace dav {

namespace {

constexpr TSeedKeyRecord kDataSeeds{0x12345678u, 0x23456789u, 0x34567890u};
// Any fixed words serve, provided the writer and reader of enciphered headers share them.
constexpr TSeedKeyRecord kHeaderSeeds{0x4B657374u, 0x7261666Cu, 0x51756F76u};

std::mutex gSeedMutex;
TSeedKeyRecord gSeeds[2] = {kHeaderSeeds, kDataSeeds};

void HeaderCipher(uint8_t* fixedPart, size_t fixedLen, uint8_t* name, size_t nameLen,
                  const TSeedKeyRecord& seeds, bool encipher) {
    TZipCrypto c(seeds);
    if (encipher) {
        c.Encipher(fixedPart, fixedLen);
        if (name) c.Encipher(name, nameLen);
    } else {
        c.Decipher(fixedPart, fixedLen);
        if (name) c.Decipher(name, nameLen);
    }
}

} // namespace

TSeedKeyRecord DefaultSeeds(TSeedKind kind) {
    return kind == skData ? kDataSeeds : kHeaderSeeds;
}

TSeedKeyRecord GetSeeds(TSeedKind kind) {
    std::lock_guard lock(gSeedMutex);
    return gSeeds[kind];
}

void SetSeeds(TSeedKind kind, const TSeedKeyRecord& seeds) {
    std::lock_guard lock(gSeedMutex);
    gSeeds[kind] = seeds;
}

void ResetSeeds(TSeedKind kind) {
    SetSeeds(kind, DefaultSeeds(kind));
}

void TZipCrypto::SetupPassword(std::string_view password, const TSeedKeyRecord& seeds) {
    keys_ = seeds;
    for (char ch : password) UpdateKeys(static_cast<uint8_t>(ch));
}

void TZipCrypto::Decipher(uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) data[i] = DecipherByte(data[i]);
}

void TZipCrypto::Encipher(uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) data[i] = EncipherByte(data[i]);
}

bool CheckPasswordHeader(TZipCrypto& crypto, std::string_view password, const uint8_t* header12,
                         uint16_t generalFlags, uint32_t crc, uint16_t dosTime,
                         const TSeedKeyRecord& dataSeeds) {
    if (password.empty()) return false;
    crypto.SetupPassword(password, dataSeeds);
    uint8_t h[kEncryptionHeaderSize];
    for (size_t i = 0; i < kEncryptionHeaderSize; ++i) h[i] = crypto.DecipherByte(header12[i]);
    const uint8_t expected = (generalFlags & kZipFlagDataDescriptor) ? static_cast<uint8_t>(dosTime >> 8)
                                                                     : static_cast<uint8_t>(crc >> 24);
    return h[11] == expected;
}

std::array<uint8_t, kEncryptionHeaderSize> MakeEncryptionHeader(TZipCrypto& crypto, std::string_view password,
                                                                uint32_t checkValue,
                                                                const TSeedKeyRecord& dataSeeds) {
    std::array<uint8_t, kEncryptionHeaderSize> h{};
    if (!SystemRandom(h.data(), 10)) throw EDavError(E_UNKNOWN, "no random bytes from the system");
    h[10] = static_cast<uint8_t>(checkValue >> 16);
    h[11] = static_cast<uint8_t>(checkValue >> 24);
    crypto.SetupPassword(password, dataSeeds);
    crypto.Encipher(h.data(), h.size());
    return h;
}

bool SystemRandom(uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t n = getrandom(out, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void HeaderDecipher(uint8_t* fixedPart, size_t fixedLen, uint8_t* name, size_t nameLen,
                    const TSeedKeyRecord& headerSeeds) {
    HeaderCipher(fixedPart, fixedLen, name, nameLen, headerSeeds, false);
}

void HeaderEncipher(uint8_t* fixedPart, size_t fixedLen, uint8_t* name, size_t nameLen,
                    const TSeedKeyRecord& headerSeeds) {
    HeaderCipher(fixedPart, fixedLen, name, nameLen, headerSeeds, true);
}

TSeedKeys::TSeedKeys(TSeedKind kind) : kind_(kind) {
    ResetSeeds(kind);
}

void TSeedKeys::SetKey0(uint32_t v) {
    TSeedKeyRecord r = Record();
    r.Key0 = v;
    SetRecord(r);
}
void TSeedKeys::SetKey1(uint32_t v) {
    TSeedKeyRecord r = Record();
    r.Key1 = v;
    SetRecord(r);
}
void TSeedKeys::SetKey2(uint32_t v) {
    TSeedKeyRecord r = Record();
    r.Key2 = v;
    SetRecord(r);
}

} // namespace dav
