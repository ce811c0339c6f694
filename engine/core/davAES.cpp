// The SHA-1 block function is OpenSSL's low-level one (deprecated, not gone): PBKDF2 needs 2,000
// blocks per key, and only the bare block function, on the processor's SHA instructions, makes
// that cheap enough to do for every entry of a tree of small files.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "davAES.h"

#include "davCrypt.h"

#include <nettle/aes.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace dav {

namespace {

constexpr int kPbkdf2Iterations = 1000;
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxSalt = 16;

// The block cipher is nettle's: OpenSSL's would bring its provider tables, which every start of
// the program relocates, for one mode of AES.
struct TAesKey {
    int Strength = 0; // 0 while no key is set
    union {
        aes128_ctx A128;
        aes192_ctx A192;
        aes256_ctx A256;
    } Ctx;
    bool Set(int strength, const uint8_t* key) {
        switch (strength) {
        case 1:
            aes128_set_encrypt_key(&Ctx.A128, key);
            break;
        case 2:
            aes192_set_encrypt_key(&Ctx.A192, key);
            break;
        case 3:
            aes256_set_encrypt_key(&Ctx.A256, key);
            break;
        default:
            return false;
        }
        Strength = strength;
        return true;
    }
    void Encrypt(uint8_t* out, const uint8_t* in, size_t length) const {
        if (Strength == 1) aes128_encrypt(&Ctx.A128, length, out, in);
        if (Strength == 2) aes192_encrypt(&Ctx.A192, length, out, in);
        if (Strength == 3) aes256_encrypt(&Ctx.A256, length, out, in);
    }
    void Wipe() {
        OPENSSL_cleanse(&Ctx, sizeof Ctx);
        Strength = 0;
    }
};

// HMAC-SHA1 with the key's inner and outer pads already absorbed: each MAC starts from copies.
struct THmacSha1Key {
    SHA_CTX Inner, Outer;
    void Set(const uint8_t* key, size_t len) {
        uint8_t block[SHA_CBLOCK] = {};
        if (len > SHA_CBLOCK) {
            SHA_CTX c; // not SHA1(), which goes through OpenSSL's providers
            SHA1_Init(&c);
            SHA1_Update(&c, key, len);
            SHA1_Final(block, &c);
            OPENSSL_cleanse(&c, sizeof c);
        } else if (len > 0) {
            std::memcpy(block, key, len);
        }
        uint8_t pad[SHA_CBLOCK];
        for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
        SHA1_Init(&Inner);
        SHA1_Update(&Inner, pad, SHA_CBLOCK);
        for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
        SHA1_Init(&Outer);
        SHA1_Update(&Outer, pad, SHA_CBLOCK);
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    void Wipe() {
        OPENSSL_cleanse(&Inner, sizeof Inner);
        OPENSSL_cleanse(&Outer, sizeof Outer);
    }
};

// Whole words swapped and copied at once: byte by byte, this ran twice per block call and cost a
// tenth of a key derivation.
uint32_t BigEndian(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}
void PutDigest(const SHA_CTX& c, uint8_t* out) {
    const uint32_t h[5] = {BigEndian(c.h0), BigEndian(c.h1), BigEndian(c.h2), BigEndian(c.h3),
                           BigEndian(c.h4)};
    std::memcpy(out, h, sizeof h);
}

// HMAC of a 20-byte message: after the 64-byte pad block, message and padding fill exactly one
// more block (84 bytes in all, 672 bits), so each half is one call of the block function. The
// caller wipes the working state c once it is done with all its rounds.
void HmacOfDigest(const THmacSha1Key& key, SHA_CTX& c, uint8_t* block, uint8_t* out) {
    c = key.Inner;
    SHA1_Transform(&c, block);
    PutDigest(c, block);
    c = key.Outer;
    SHA1_Transform(&c, block);
    PutDigest(c, out);
}

// The password's HMAC states, kept from one entry to the next: every entry of an archive has its
// own salt, but the same password, and the pads need working out only once. Per thread, so
// entries keyed side by side share nothing; wiped when the thread ends or the password changes.
struct TPasswordKeyCache {
    std::string Password;
    THmacSha1Key Key;
    bool Valid = false;
    const THmacSha1Key& For(std::string_view password) {
        if (!Valid || password != Password) {
            Forget();
            Key.Set(reinterpret_cast<const uint8_t*>(password.data()), password.size());
            Password.assign(password);
            Valid = true;
        }
        return Key;
    }
    void Forget() {
        OPENSSL_cleanse(Password.data(), Password.size());
        Password.clear();
        Key.Wipe();
        Valid = false;
    }
    ~TPasswordKeyCache() { Forget(); }
};
thread_local TPasswordKeyCache passwordKeys;

// PBKDF2-HMAC-SHA1 (RFC 8018) from the password's cached states.
void Pbkdf2Sha1(std::string_view password, const uint8_t* salt, size_t saltLen, int iterations, uint8_t* out,
                size_t outLen) {
    const THmacSha1Key& key = passwordKeys.For(password);
    uint8_t block[SHA_CBLOCK] = {};
    block[SHA_DIGEST_LENGTH] = 0x80;
    block[SHA_CBLOCK - 2] = 0x02; // 672 bits
    block[SHA_CBLOCK - 1] = 0xa0;
    uint8_t u[SHA_DIGEST_LENGTH], t[SHA_DIGEST_LENGTH];
    for (uint32_t index = 1; outLen > 0; ++index) {
        SHA_CTX c = key.Inner;
        const uint8_t be[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8),
                               uint8_t(index)};
        SHA1_Update(&c, salt, saltLen);
        SHA1_Update(&c, be, 4);
        SHA1_Final(u, &c);
        c = key.Outer;
        SHA1_Update(&c, u, sizeof u);
        SHA1_Final(u, &c);
        std::memcpy(t, u, sizeof t);
        std::memcpy(block, u, sizeof u);
        for (int i = 1; i < iterations; ++i) {
            HmacOfDigest(key, c, block, block);
            for (size_t k = 0; k < sizeof t; ++k) t[k] ^= block[k];
        }
        const size_t n = std::min(outLen, sizeof t);
        std::memcpy(out, t, n);
        out += n;
        outLen -= n;
        OPENSSL_cleanse(&c, sizeof c);
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(block, sizeof block);
}

void IncrementCounter(std::array<uint8_t, 16>& counter) {
    for (size_t i = 0; i < 8; ++i)
        if (++counter[i] != 0) break;
}

// The key material of one entry of a run with keys derived ahead; false when it is no AES entry.
template <typename SaltOf, typename Material>
bool DeriveAhead(const std::string& password, const SaltOf& saltOf, size_t index, int& strength,
                 std::array<uint8_t, 16>& salt, Material& material) {
    strength = 0;
    if (!saltOf(index, strength, salt.data()) || AesSaltLength(strength) <= 0) return false;
    Pbkdf2Sha1(password, salt.data(), static_cast<size_t>(AesSaltLength(strength)), kPbkdf2Iterations,
               material.data(), static_cast<size_t>(2 * AesKeyLength(strength)) + kAesVerifierSize);
    return true;
}

// Wipes key material held on the stack when it goes out of scope.
template <size_t N> struct TSecretBuffer {
    std::array<uint8_t, N> Bytes{};
    ~TSecretBuffer() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

} // namespace

int AesSaltLength(int strength) {
    return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0;
}
int AesKeyLength(int strength) {
    return strength >= 1 && strength <= 3 ? 8 + 8 * strength : 0;
}
int AesOverhead(int strength) {
    return strength >= 1 && strength <= 3 ? AesSaltLength(strength) + int(kAesVerifierSize + kAesAuthCodeSize)
                                          : 0;
}

TEncryptionMethod AesMethodFromField(uint16_t version, uint8_t strength) {
    if (version < 1 || version > 2 || strength < 1 || strength > 3) return emUnsupported;
    return static_cast<TEncryptionMethod>(emAes1_128 + (version - 1) * 3 + (strength - 1));
}

TEncryptionMethod AesMethodFromExtra(const TEncryptionExtra& extra) {
    return extra.IsAesAE() ? AesMethodFromField(extra.AesVersion, extra.Strength) : emUnsupported;
}

uint16_t AesVersionOf(TEncryptionMethod method) {
    return IsAesMethod(method) ? static_cast<uint16_t>(1 + (method - emAes1_128) / 3) : 0;
}

uint8_t AesStrengthOf(TEncryptionMethod method) {
    return IsAesMethod(method) ? static_cast<uint8_t>(1 + (method - emAes1_128) % 3) : 0;
}

// ---------------------------------------------------------------- keys ahead

TAesKeyAhead::TAesKeyAhead(std::string_view password, size_t count, TSaltOf saltOf)
    : password_(password), saltOf_(std::move(saltOf)), slots_(count) {
    if (!password_.empty() && password_.size() <= kAesMaxPassword && count > 1)
        worker_ = std::thread([this] { Work(); });
}

TAesKeyAhead::~TAesKeyAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (TSlot& s : slots_) OPENSSL_cleanse(s.Material.data(), s.Material.size());
    OPENSSL_cleanse(password_.data(), password_.size());
}

void TAesKeyAhead::Work() {
    std::array<uint8_t, kMaterial> material{};
    for (size_t next = 1;;) {
        size_t index;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || std::max(next, current_ + 1) <= current_ + kAhead; });
            if (stop_) break;
            // The caller's own entry is left to it; the worker takes the next one nobody holds.
            next = std::max(next, current_ + 1);
            while (next < slots_.size() && slots_[next].State != kTodo) ++next;
            if (next >= slots_.size()) break;
            index = next++;
            slots_[index].State = kBusy;
        }
        int strength = 0;
        std::array<uint8_t, 16> salt{};
        const bool aes = DeriveAhead(password_, saltOf_, index, strength, salt, material);
        {
            std::lock_guard lock(mutex_);
            TSlot& s = slots_[index];
            s.State = aes ? kDone : kNone;
            s.Strength = strength;
            s.Salt = salt;
            s.Material = material;
        }
        changed_.notify_all();
    }
    OPENSSL_cleanse(material.data(), material.size());
    passwordKeys.Forget();
}

bool TAesKeyAhead::Take(size_t index, std::string_view password, int strength, const uint8_t* salt,
                        uint8_t* material) {
    std::unique_lock lock(mutex_);
    if (index >= slots_.size()) return false;
    current_ = std::max(current_, index);
    changed_.notify_all();
    TSlot& s = slots_[index];
    if (s.State == kTodo) s.State = kNone; // the caller derives it sooner than the worker would
    // While the worker finishes this entry, this thread derives a later one rather than wait: both
    // cores then derive, where waiting would leave the run at the pace of one.
    while (s.State == kBusy) {
        size_t later = index + 1;
        const size_t end = std::min(slots_.size(), current_ + kAhead + 1);
        while (later < end && slots_[later].State != kTodo) ++later;
        if (later >= end) {
            changed_.wait(lock, [&] { return s.State != kBusy; });
            break;
        }
        slots_[later].State = kBusy;
        lock.unlock();
        std::array<uint8_t, kMaterial> material{};
        int strength = 0;
        std::array<uint8_t, 16> salt{};
        const bool aes = DeriveAhead(password_, saltOf_, later, strength, salt, material);
        lock.lock();
        TSlot& l = slots_[later];
        l.State = aes ? kDone : kNone;
        l.Strength = strength;
        l.Salt = salt;
        l.Material = material;
        OPENSSL_cleanse(material.data(), material.size());
        changed_.notify_all();
    }
    const size_t saltLen = static_cast<size_t>(AesSaltLength(strength));
    const bool fits = s.State == kDone && s.Strength == strength && saltLen > 0 && password == password_ &&
                      std::equal(salt, salt + saltLen, s.Salt.begin());
    if (fits) {
        std::copy_n(s.Material.begin(), 2 * AesKeyLength(strength) + kAesVerifierSize, material);
        ++taken_;
    }
    OPENSSL_cleanse(s.Material.data(), s.Material.size());
    s.State = kNone;
    return fits;
}

// ---------------------------------------------------------------- the cipher

struct TdavAES::TState {
    TAesKey Aes;
    THmacSha1Key MacKey; // the derived authentication key
    SHA_CTX Mac;         // the running MAC over the ciphertext
};

TdavAES::TdavAES(TStream32* readStream, TStream32* writeStream)
    : readStream_(readStream), writeStream_(writeStream),
      writeStart_(writeStream ? writeStream->Position() : 0), state_(std::make_unique<TState>()) {}

TdavAES::~TdavAES() {
    Forget();
    OPENSSL_cleanse(password_.data(), password_.size());
}

void TdavAES::Forget() {
    keyed_ = false;
    state_->MacKey.Wipe();
    OPENSSL_cleanse(&state_->Mac, sizeof state_->Mac);
    state_->Aes.Wipe();
    OPENSSL_cleanse(keystream_.data(), keystream_.size());
    keystreamPos_ = keystreamLen_ = 0;
}

// Derives the AES and HMAC keys into the contexts and gives the 2-byte verifier; the counter
// starts over at 1.
bool TdavAES::DeriveKeys(std::string_view password, int strength, const uint8_t* salt, uint8_t* verifier) {
    Forget();
    if (strength < 1 || strength > 3) return false;
    const size_t keyLen = static_cast<size_t>(AesKeyLength(strength));
    TSecretBuffer<2 * kMaxKey + kAesVerifierSize> material;
    const size_t materialLen = 2 * keyLen + kAesVerifierSize;
    if (!ahead_ || !ahead_->Take(aheadIndex_, password, strength, salt, material.Bytes.data()))
        Pbkdf2Sha1(password, salt, static_cast<size_t>(AesSaltLength(strength)), kPbkdf2Iterations,
                   material.Bytes.data(), materialLen);

    if (!state_->Aes.Set(strength, material.Bytes.data())) return false;

    state_->MacKey.Set(material.Bytes.data() + keyLen, keyLen);
    state_->Mac = state_->MacKey.Inner;

    std::copy_n(material.Bytes.data() + 2 * keyLen, kAesVerifierSize, verifier);
    counter_.fill(0);
    keystreamPos_ = keystreamLen_ = 0;
    strength_ = strength;
    keyed_ = true;
    return true;
}

// The AE counter mode: the low 8 bytes of the block count up little-endian from 1, so a
// keystream block is never reused within one entry. Keystream is made in batches, and what is
// left of a batch carries over to the next call, so the data may be split at any byte.
void TdavAES::Crypt(uint8_t* buffer, size_t count) {
    while (count > 0) {
        if (keystreamPos_ == keystreamLen_) {
            const size_t blocks = std::min(kKeystreamBlocks, (count + 15) / 16);
            std::array<uint8_t, sizeof keystream_> counters;
            for (size_t b = 0; b < blocks; ++b) {
                IncrementCounter(counter_);
                std::copy(counter_.begin(), counter_.end(), counters.begin() + 16 * b);
            }
            state_->Aes.Encrypt(keystream_.data(), counters.data(), 16 * blocks);
            keystreamLen_ = 16 * blocks;
            keystreamPos_ = 0;
        }
        const size_t n = std::min(count, keystreamLen_ - keystreamPos_);
        const uint8_t* k = keystream_.data() + keystreamPos_;
        for (size_t i = 0; i < n; ++i) buffer[i] ^= k[i];
        buffer += n;
        count -= n;
        keystreamPos_ += n;
    }
}

size_t TdavAES::MacFinal(uint8_t* out) {
    SHA1_Final(out, &state_->Mac);
    state_->Mac = state_->MacKey.Outer;
    SHA1_Update(&state_->Mac, out, SHA_DIGEST_LENGTH);
    SHA1_Final(out, &state_->Mac);
    return SHA_DIGEST_LENGTH;
}

bool TdavAES::VerifyPassword(std::string_view password, int strength, int& overhead) {
    overhead = 0;
    // An over-long password is refused before anything is read, so the stream stays put.
    if (password.empty() || password.size() > kAesMaxPassword || !readStream_) return false;
    const int saltLen = AesSaltLength(strength);
    if (saltLen == 0) return false;

    const int64_t start = readStream_->Position();
    std::array<uint8_t, kMaxSalt> salt{};
    std::array<uint8_t, kAesVerifierSize> stored{};
    if (!readStream_->ReadExact(salt.data(), saltLen)) return false;
    if (!readStream_->ReadExact(stored.data(), kAesVerifierSize)) return false;

    std::array<uint8_t, kAesVerifierSize> computed{};
    if (!DeriveKeys(password, strength, salt.data(), computed.data()) || computed != stored) {
        Forget();
        readStream_->SetPosition(start);
        return false;
    }
    overhead = AesOverhead(strength);
    return true;
}

void TdavAES::Decrypt(uint8_t* buffer, size_t count) {
    // Unkeyed, the data is left as it is: the auth check that follows will fail.
    if (!keyed_ || count == 0) return;
    SHA1_Update(&state_->Mac, buffer, count);
    Crypt(buffer, count);
}

bool TdavAES::CheckAuthCode() {
    if (!keyed_ || !readStream_) return false;
    std::array<uint8_t, SHA_DIGEST_LENGTH> computed{};
    const size_t len = MacFinal(computed.data());
    Forget();
    std::array<uint8_t, kAesAuthCodeSize> stored{};
    if (!readStream_->ReadExact(stored.data(), stored.size())) return false;
    return len >= kAesAuthCodeSize && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

bool TdavAES::StartEncryption(std::string_view password, int strength) {
    if (password.empty() || password.size() > kAesMaxPassword || !writeStream_) return false;
    const int saltLen = AesSaltLength(strength);
    if (saltLen == 0) return false;
    if (password_.data() != password.data()) {
        OPENSSL_cleanse(password_.data(), password_.size());
        password_.assign(password);
    }

    std::array<uint8_t, kMaxSalt> salt{};
    std::array<uint8_t, kAesVerifierSize> verifier{};
    if (!SystemRandom(salt.data(), static_cast<size_t>(saltLen))) return false;
    if (!DeriveKeys(password, strength, salt.data(), verifier.data())) return false;
    if (!writeStream_->WriteExact(salt.data(), saltLen) ||
        !writeStream_->WriteExact(verifier.data(), verifier.size())) {
        Forget();
        return false;
    }
    return true;
}

bool TdavAES::Restart() {
    if (!writeStream_ || password_.empty() || !writeStream_->SetPosition(writeStart_)) return false;
    return StartEncryption(password_, strength_);
}

void TdavAES::Encrypt(uint8_t* buffer, size_t count) {
    if (count == 0) return;
    // Never let plain data out as if it were enciphered.
    if (!keyed_) throw EDavError(E_UNKNOWN, "AES encryption not started");
    Crypt(buffer, count);
    SHA1_Update(&state_->Mac, buffer, count);
}

bool TdavAES::FinishEncryption() {
    if (!keyed_ || !writeStream_) return false;
    std::array<uint8_t, SHA_DIGEST_LENGTH> code{};
    const size_t len = MacFinal(code.data());
    Forget();
    return len >= kAesAuthCodeSize && writeStream_->WriteExact(code.data(), kAesAuthCodeSize);
}

} // namespace dav
