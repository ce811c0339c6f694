#include "davAES.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace dav {

namespace {

constexpr int kPbkdf2Iterations = 1000;
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxSalt = 16;

struct TCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct TMacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct TMacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const EVP_CIPHER* EcbCipher(int strength) {
    switch (strength) {
    case 1:
        return EVP_aes_128_ecb();
    case 2:
        return EVP_aes_192_ecb();
    case 3:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

void IncrementCounter(std::array<uint8_t, 16>& counter) {
    for (size_t i = 0; i < 8; ++i)
        if (++counter[i] != 0) break;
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

struct TdavAES::TState {
    std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree> Aes{EVP_CIPHER_CTX_new()};
    std::unique_ptr<EVP_MAC, TMacFree> Mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    std::unique_ptr<EVP_MAC_CTX, TMacCtxFree> Hmac;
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
    state_->Hmac.reset();
    if (state_->Aes) EVP_CIPHER_CTX_reset(state_->Aes.get());
    OPENSSL_cleanse(keystream_.data(), keystream_.size());
    keystreamPos_ = keystreamLen_ = 0;
}

// Derives the AES and HMAC keys into the contexts and gives the 2-byte verifier; the counter
// starts over at 1.
bool TdavAES::DeriveKeys(std::string_view password, int strength, const uint8_t* salt, uint8_t* verifier) {
    Forget();
    const EVP_CIPHER* cipher = EcbCipher(strength);
    if (!cipher || !state_->Aes || !state_->Mac) return false;
    const size_t keyLen = static_cast<size_t>(AesKeyLength(strength));
    TSecretBuffer<2 * kMaxKey + kAesVerifierSize> material;
    const size_t materialLen = 2 * keyLen + kAesVerifierSize;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, AesSaltLength(strength),
                          kPbkdf2Iterations, EVP_sha1(), static_cast<int>(materialLen),
                          material.Bytes.data()) != 1)
        return false;

    if (EVP_EncryptInit_ex(state_->Aes.get(), cipher, nullptr, material.Bytes.data(), nullptr) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(state_->Aes.get(), 0);

    state_->Hmac.reset(EVP_MAC_CTX_new(state_->Mac.get()));
    if (!state_->Hmac) return false;
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(state_->Hmac.get(), material.Bytes.data() + keyLen, keyLen, params) != 1) {
        state_->Hmac.reset();
        return false;
    }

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
            int outLen = 0;
            if (EVP_EncryptUpdate(state_->Aes.get(), keystream_.data(), &outLen, counters.data(),
                                  static_cast<int>(16 * blocks)) != 1 ||
                outLen <= 0)
                throw EDavError(E_UNKNOWN, "AES failed");
            keystreamLen_ = static_cast<size_t>(outLen);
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
    EVP_MAC_update(state_->Hmac.get(), buffer, count);
    Crypt(buffer, count);
}

bool TdavAES::CheckAuthCode() {
    if (!keyed_ || !readStream_) return false;
    std::array<uint8_t, EVP_MAX_MD_SIZE> computed{};
    size_t len = 0;
    const bool done = EVP_MAC_final(state_->Hmac.get(), computed.data(), &len, computed.size()) == 1;
    Forget();
    std::array<uint8_t, kAesAuthCodeSize> stored{};
    if (!readStream_->ReadExact(stored.data(), stored.size())) return false;
    return done && len >= kAesAuthCodeSize &&
           CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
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
    if (RAND_bytes(salt.data(), saltLen) != 1) return false;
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
    EVP_MAC_update(state_->Hmac.get(), buffer, count);
}

bool TdavAES::FinishEncryption() {
    if (!keyed_ || !writeStream_) return false;
    std::array<uint8_t, EVP_MAX_MD_SIZE> code{};
    size_t len = 0;
    const bool done = EVP_MAC_final(state_->Hmac.get(), code.data(), &len, code.size()) == 1;
    Forget();
    return done && len >= kAesAuthCodeSize && writeStream_->WriteExact(code.data(), kAesAuthCodeSize);
}

} // namespace dav
