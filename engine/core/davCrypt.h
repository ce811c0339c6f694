// The traditional ZIP cipher: key set-up from a password, the 12-byte encryption header, data and
// header encipherment. Working keys belong to one run (a TZipCrypto); only the seeds are
// process-wide, so a page may list while another archive extracts.
#pragma once

#include "davConsts.h"
#include "davStreams.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace dav {

enum TSeedKind : uint8_t { skHeader, skData };

TSeedKeyRecord DefaultSeeds(TSeedKind kind);
TSeedKeyRecord GetSeeds(TSeedKind kind);
void SetSeeds(TSeedKind kind, const TSeedKeyRecord& seeds);
void ResetSeeds(TSeedKind kind);

class TZipCrypto : public TStreamCipher {
  public:
    explicit TZipCrypto(const TSeedKeyRecord& seeds) : keys_(seeds) {}
    void Reset(const TSeedKeyRecord& seeds) { keys_ = seeds; }
    // Keys from the seeds, then updated with every byte of the password.
    void SetupPassword(std::string_view password, const TSeedKeyRecord& seeds);
    void UpdateKeys(uint8_t plain) {
        keys_.Key0 = Crc32Step(keys_.Key0, plain);
        keys_.Key1 = (keys_.Key1 + (keys_.Key0 & 0xFF)) * 134775813u + 1;
        keys_.Key2 = Crc32Step(keys_.Key2, static_cast<uint8_t>(keys_.Key1 >> 24));
    }
    uint8_t KeystreamByte() const {
        const uint32_t t = (keys_.Key2 | 2) & 0xFFFF;
        return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    }
    uint8_t DecipherByte(uint8_t c) {
        const uint8_t p = c ^ KeystreamByte();
        UpdateKeys(p);
        return p;
    }
    uint8_t EncipherByte(uint8_t p) {
        const uint8_t k = KeystreamByte();
        UpdateKeys(p);
        return p ^ k;
    }
    void Decipher(uint8_t* data, size_t len) override;
    void Encipher(uint8_t* data, size_t len) override;
    const TSeedKeyRecord& Keys() const { return keys_; }

  private:
    TSeedKeyRecord keys_;
};

constexpr size_t kEncryptionHeaderSize = 12;
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;

// Checks a password against an entry's 12-byte encryption header (left unchanged). On success the
// crypto's keys stand right after the header, ready for the entry's data.
bool CheckPasswordHeader(TZipCrypto& crypto, std::string_view password, const uint8_t* header12,
                         uint16_t generalFlags, uint32_t crc, uint16_t dosTime,
                         const TSeedKeyRecord& dataSeeds);

// count bytes from the operating system's random source (salts, encryption headers); false when it
// gives none.
bool SystemRandom(uint8_t* out, size_t count);

// The writer's encryption header: ten random bytes from the operating system, then bits 16..23 and
// 24..31 of checkValue, all enciphered; the crypto then continues with the entry's data.
std::array<uint8_t, kEncryptionHeaderSize> MakeEncryptionHeader(TZipCrypto& crypto, std::string_view password,
                                                                uint32_t checkValue,
                                                                const TSeedKeyRecord& dataSeeds);

// Enciphered headers: the fixed part after the signature, then the name, with one key stream that
// starts from the header seeds.
void HeaderDecipher(uint8_t* fixedPart, size_t fixedLen, uint8_t* name, size_t nameLen,
                    const TSeedKeyRecord& headerSeeds);
void HeaderEncipher(uint8_t* fixedPart, size_t fixedLen, uint8_t* name, size_t nameLen,
                    const TSeedKeyRecord& headerSeeds);

// The published face of one process-wide seed set. Creating one resets the set to its defaults.
class TSeedKeys {
  public:
    explicit TSeedKeys(TSeedKind kind);
    TSeedKind Kind() const { return kind_; }
    uint32_t Key0() const { return GetSeeds(kind_).Key0; }
    uint32_t Key1() const { return GetSeeds(kind_).Key1; }
    uint32_t Key2() const { return GetSeeds(kind_).Key2; }
    void SetKey0(uint32_t v);
    void SetKey1(uint32_t v);
    void SetKey2(uint32_t v);
    TSeedKeyRecord Record() const { return GetSeeds(kind_); }
    void SetRecord(const TSeedKeyRecord& r) { SetSeeds(kind_, r); }

  private:
    TSeedKind kind_;
};

} // namespace dav
