// AES encryption of ZIP entries in the AE-1/AE-2 layout:
//
//   +------------+----------+----------------------+-----------+
//   | salt 8..16 | verifier | AES-CTR(packed data) | auth code |
//   |            | 2 bytes  |                      | 10 bytes  |
//   +------------+----------+----------------------+-----------+
//
// Keys come from PBKDF2-HMAC-SHA1 (1000 rounds) over the password and salt; the auth code is the
// first 10 bytes of HMAC-SHA1 over the ciphertext. The primitives are OpenSSL's; the keyed state
// of an entry lives in the object and the password's HMAC states in a per-thread cache, so any
// number of entries may be processed at once on different threads.
#pragma once

#include "davBase.h"
#include "davConsts.h"
#include "davStreams.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dav {

constexpr size_t kAesVerifierSize = 2;
constexpr size_t kAesAuthCodeSize = 10;
constexpr size_t kAesMaxPassword = 128;
constexpr uint16_t kAesExtraId = 0x9901;
constexpr uint16_t kAesMethod = 99;

// Key strength 1, 2, 3: salt 8, 12, 16 bytes, key 16, 24, 32 bytes; 0 for any other strength.
int AesSaltLength(int strength);
int AesKeyLength(int strength);
// Bytes an entry's data carries besides the ciphertext: salt, verifier and auth code.
int AesOverhead(int strength);

// The 0x9901 field's vendor version (1, 2) and strength (1, 2, 3) as an encryption method, and
// back; emUnsupported (or 0) for values outside those ranges.
TEncryptionMethod AesMethodFromField(uint16_t version, uint8_t strength);
TEncryptionMethod AesMethodFromExtra(const TEncryptionExtra& extra); // needs vendor "AE"
uint16_t AesVersionOf(TEncryptionMethod method);
uint8_t AesStrengthOf(TEncryptionMethod method);

// Key material of entries derived ahead of need on a second thread, while earlier entries are
// decoded. A key is handed out only for the very password, strength and salt asked for; anything
// else is derived by the caller as before, so what is decoded never depends on the thread.
class TAesKeyAhead {
  public:
    // Where entry index keeps its salt: false when it has none (not AES, unreadable). Called on
    // the worker thread, and on the caller's while it would otherwise wait in Take, maybe at once.
    using TSaltOf = std::function<bool(size_t index, int& strength, uint8_t* salt)>;
    TAesKeyAhead(std::string_view password, size_t count, TSaltOf saltOf);
    ~TAesKeyAhead(); // stops the worker within one derivation and wipes what is left
    TAesKeyAhead(const TAesKeyAhead&) = delete;
    TAesKeyAhead& operator=(const TAesKeyAhead&) = delete;

    // The key material (keys and verifier) of entry index when it matches; the entry's slot is
    // wiped either way. An entry the worker has not reached is left to the caller.
    bool Take(size_t index, std::string_view password, int strength, const uint8_t* salt, uint8_t* material);
    // How many keys the worker derived that were taken (for tests).
    size_t Taken() const { return taken_; }

  private:
    static constexpr size_t kAhead = 32; // the worker stays at most this far ahead
    static constexpr size_t kMaterial = 2 * 32 + 2;
    enum : uint8_t { kTodo, kBusy, kDone, kNone };
    struct TSlot {
        uint8_t State = kTodo;
        int Strength = 0;
        std::array<uint8_t, 16> Salt{};
        std::array<uint8_t, kMaterial> Material{};
    };
    void Work();

    std::string password_;
    TSaltOf saltOf_;
    std::vector<TSlot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t current_ = 0; // the entry the caller is at
    bool stop_ = false;
    size_t taken_ = 0;
    std::thread worker_;
};

class TdavAES : public TStreamCipher {
  public:
    // Either stream may be null: reading needs the first, writing the second.
    TdavAES(TStream32* readStream, TStream32* writeStream);
    ~TdavAES() override;
    TdavAES(const TdavAES&) = delete;
    TdavAES& operator=(const TdavAES&) = delete;

    // Reads salt and verifier and checks the password against them. On success overhead is the
    // salt, verifier and auth code together and Decrypt may run; on a mismatch the read stream
    // goes back to the salt so that the next password reads the same bytes.
    bool VerifyPassword(std::string_view password, int strength, int& overhead);
    void Decrypt(uint8_t* buffer, size_t count);
    // Reads the stored auth code that follows the data and compares it with the computed one.
    bool CheckAuthCode();

    // Writes a fresh random salt and the verifier; false on a bad argument or a failed write.
    bool StartEncryption(std::string_view password, int strength);
    // Rewinds the write stream to where it stood at construction and starts over with a new salt.
    bool Restart();
    void Encrypt(uint8_t* buffer, size_t count);
    // Writes the auth code after the data.
    bool FinishEncryption();

    // Keys derived ahead for entry index are taken from ahead when they fit.
    void UseKeysAhead(TAesKeyAhead* ahead, size_t index) {
        ahead_ = ahead;
        aheadIndex_ = index;
    }

    void Decipher(uint8_t* data, size_t len) override { Decrypt(data, len); }
    void Encipher(uint8_t* data, size_t len) override { Encrypt(data, len); }

  private:
    struct TState; // OpenSSL contexts
    bool DeriveKeys(std::string_view password, int strength, const uint8_t* salt, uint8_t* verifier);
    void Crypt(uint8_t* buffer, size_t count);
    // Ends the MAC over the ciphertext into out (20 bytes); returns its length.
    size_t MacFinal(uint8_t* out);
    void Forget();

    TStream32* readStream_;
    TStream32* writeStream_;
    int64_t writeStart_;
    std::unique_ptr<TState> state_;
    std::string password_; // kept for Restart, wiped on destruction
    int strength_ = 0;
    bool keyed_ = false;
    TAesKeyAhead* ahead_ = nullptr;
    size_t aheadIndex_ = 0;
    std::array<uint8_t, 16> counter_{};
    static constexpr size_t kKeystreamBlocks = 64;
    std::array<uint8_t, 16 * kKeystreamBlocks> keystream_{};
    size_t keystreamPos_ = 0;
    size_t keystreamLen_ = 0;
};

} // namespace dav
