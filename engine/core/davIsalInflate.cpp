#include "davIsalInflate.h"

#include <algorithm>
#include <cstring>

#include <isa-l/igzip_lib.h>

namespace dav {

namespace {
constexpr size_t kFeed = 4096;
}

TIsalInflate::TIsalInflate(TStream32& source, int64_t start, TStreamCipher* cipher, size_t bufferSize)
    : source_(source), cipher_(cipher), in_(std::max(bufferSize, 2 * kFeed)), pos_(start) {}

TIsalInflate::~TIsalInflate() = default;

bool TIsalInflate::Fill(size_t want) {
    if (end_ - at_ >= want) return true;
    // The few bytes before at_ stay in front of it: the inflater may hand back the last bytes it
    // took from the previous read when a stream ends, and they must still be there.
    if (at_ > kKeepBehind) {
        const size_t from = at_ - kKeepBehind;
        std::memmove(in_.data(), in_.data() + from, end_ - from);
        end_ -= from;
        at_ = kKeepBehind;
    }
    while (end_ - at_ < want && !sourceEnded_ && end_ < in_.size()) {
        if (source_.Position() != pos_ && source_.Seek(pos_, soBeginning) != pos_) {
            sourceEnded_ = true;
            break;
        }
        const int64_t got = source_.Read(in_.data() + end_, static_cast<int64_t>(in_.size() - end_));
        if (got <= 0) {
            sourceEnded_ = true;
            break;
        }
        if (cipher_) cipher_->Decipher(in_.data() + end_, static_cast<size_t>(got));
        end_ += static_cast<size_t>(got);
        pos_ += got;
    }
    return end_ - at_ >= want;
}

void TIsalInflate::GiveBack() {
    if (end_ > at_) source_.Seek(Position(), soBeginning);
}

void TIsalInflate::Begin(TTrailer trailer) {
    if (!state_) state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    // With the gzip trailer the inflater keeps the output's CRC-32 and takes the trailer too (it
    // reads ahead, so only it knows where the data end).
    state_->crc_flag = trailer == itGzip ? ISAL_GZIP_NO_HDR_VER : ISAL_DEFLATE;
    open_ = true;
    ended_ = inputEnded_ = failed_ = false;
    totalOut_ = 0;
}

uint32_t TIsalInflate::Crc() const {
    return state_ ? state_->crc : 0;
}

int64_t TIsalInflate::Read(void* buffer, int64_t count) {
    if (failed_) return -1;
    if (!open_ || ended_ || count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    inflate_state& z = *state_;
    int64_t produced = 0;
    while (produced < count) {
        // Even with the input spent the inflater is asked once more: it may hold bits of the last
        // symbols, or the rest of a copy the output had no room for.
        // The inflater is never fed a short tail while more input is to be had: it takes a short
        // input into a buffer of its own, and cannot hand all of that back when the stream ends.
        if (end_ - at_ < kFeed) Fill(kFeed);
        z.next_in = in_.data() + at_;
        z.avail_in = static_cast<uint32_t>(end_ - at_);
        z.next_out = out + produced;
        z.avail_out = static_cast<uint32_t>(std::min<int64_t>(count - produced, int64_t(1) << 30));
        const uint32_t room = z.avail_out;
        const uint32_t given = z.avail_in;
        const int rc = isal_inflate(&z);
        const uint32_t made = room - z.avail_out;
        produced += made;
        // What the inflater hands back at a stream's end lies within the bytes kept behind at_.
        if (z.avail_in > end_) {
            failed_ = true;
            break;
        }
        at_ = end_ - z.avail_in;
        if (rc != ISAL_DECOMP_OK && rc != ISAL_INCORRECT_CHECKSUM) {
            failed_ = true;
            break;
        }
        // A wrong gzip checksum is the owner's to judge from the trailer, with its own message.
        if (z.block_state == ISAL_BLOCK_FINISH || rc == ISAL_INCORRECT_CHECKSUM) {
            // A raw stream's end leaves whole bytes read past it in the bit reservoir: they are the
            // next data's, so the read point goes back over them.
            const size_t spare = z.read_in_length > 0 ? static_cast<size_t>(z.read_in_length) / 8 : 0;
            if (spare > at_) {
                failed_ = true;
                break;
            }
            at_ -= spare;
            z.read_in_length -= static_cast<int32_t>(spare * 8);
            ended_ = true;
            break;
        }
        if (made == 0 && z.avail_in == given && !Fill(std::max(end_ - at_ + 1, kFeed)) &&
            end_ - at_ == given) {
            inputEnded_ = true;
            break;
        }
    }
    totalOut_ += produced;
    return produced > 0 ? produced : (failed_ ? -1 : 0);
}

} // namespace dav
