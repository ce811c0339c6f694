#include "davUUDecode.h"

namespace dav {

namespace {

TDecodeResult DecodeSection(TDecodeJob& job) {
    return static_cast<TUUDecode&>(job.Owner).DecodeCurrent(job.Out);
}

constexpr TDecoderRow kDecoders[] = {{0, DecodeSection}};

// The decoded size of every section, for the run's totals: the same scanner and decoder, no output.
struct TSizes {
    std::vector<std::pair<std::string, int64_t>> Sections;
};

TSizes MeasureSections(TStream32& s) {
    TSizes out;
    TMailLineDecoder decoder;
    std::string scratch;
    bool lastBroken = false;
    TMailScanner scan({[&](const TMailSection& section) {
                           out.Sections.emplace_back(section.Name, 0);
                           decoder = TMailLineDecoder(section);
                       },
                       [&](const std::string& line) {
                           scratch.clear();
                           decoder.Line(line, scratch);
                           out.Sections.back().second += static_cast<int64_t>(scratch.size());
                       },
                       nullptr});
    ForEachMailLine(s, [&](const std::string& line, int64_t offset, int64_t length) {
        lastBroken = length > static_cast<int64_t>(line.size());
        scan.Line(line, offset, length);
        return true;
    });
    if (scan.InSection() && scan.MayEndAtEof() && lastBroken) {
        scratch.clear();
        decoder.FinishAtEnd(scratch);
        out.Sections.back().second += static_cast<int64_t>(scratch.size());
    }
    return out;
}

} // namespace

struct TUUDecode::TInput {
    std::unique_ptr<TFileStream32> File; // a later volume; the first is the driver's
    std::unique_ptr<TBufferedReadStream32> Buffered;
    std::unique_ptr<TMailLines> Lines;
};

TUUDecode::TUUDecode() = default;
TUUDecode::~TUUDecode() = default;

std::span<const TDecoderRow> TUUDecode::Decoders() const {
    return kDecoders;
}

std::string TUUDecode::NextVolumeName(const std::string& name, int n) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const std::string digits = std::to_string(n);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + digits;
    const std::string ext = name.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 9 && ext.find_first_not_of("0123456789") == std::string::npos) {
        std::string next = std::to_string(std::stoull(ext) + 1);
        if (next.size() < ext.size()) next.insert(0, ext.size() - next.size(), '0');
        return name.substr(0, dot + 1) + next;
    }
    const size_t keep = digits.size() >= 3 ? 0 : 3 - digits.size();
    return name.substr(0, dot + 1) + ext.substr(0, std::min(keep, ext.size())) + digits;
}

bool TUUDecode::OpenNextVolume() {
    std::string next = NextVolumeName(FVolumeName, FVolume + 1);
    // A volume is looked for when it is there, or when a numbered set could have one and the host
    // can be asked; a lone file that stops short simply lacks its end.
    const size_t dot = FVolumeName.rfind('.');
    const bool numbered = dot != std::string::npos && dot + 1 < FVolumeName.size() &&
                          FVolumeName.find_first_not_of("0123456789", dot + 1) == std::string::npos;
    if (!FileExists(next) && !(numbered && OnNextVolume)) return false;
    if (!NextVolume(next, FVolume + 1)) return false;
    auto in = std::make_unique<TInput>();
    in->File = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite);
    if (!in->File->IsOpen()) {
        ReportError(next, std::to_string(FVolume + 1), E_OPEN_FILE, FVolumeName);
        return false;
    }
    in->Buffered = std::make_unique<TBufferedReadStream32>(*in->File);
    in->Lines = std::make_unique<TMailLines>(*in->Buffered);
    FIn = std::move(in);
    ++FVolume;
    FVolumeName = next;
    FContinuing = true;
    return true;
}

TDecodeResult TUUDecode::DecodeCurrent(TEntrySink& sink) {
    FSink = &sink;
    struct Clear {
        TEntrySink*& s;
        ~Clear() { s = nullptr; }
    } clear{FSink};
    FDecoder = TMailLineDecoder(FSection);
    FWritten = 0;
    const std::vector<std::string> held = std::move(FHeld);
    FHeld.clear();
    for (const std::string& line : held) FOnData(line);
    std::string line;
    int64_t offset = 0, length = 0;
    bool lastBroken = false;
    while (!FEnded && !FBadLine) {
        if (IsCancelled()) return drCancelled;
        if (sink.Failed()) return drWriteFailed;
        if (FIn->Lines->Next(line, offset, length)) {
            lastBroken = length > static_cast<int64_t>(line.size());
            FScan->Line(line, offset, length);
            continue;
        }
        if (FIn->Lines->Failed()) {
            ReportError(FEntry.StoredName, "", E_READ_FILE, FVolumeName);
            return drReported;
        }
        // A MIME part may run to the end of the mail, unless the size it declares says that more
        // follows in the next volume; uuenview's parts end with the last.
        const bool short_ = FSection.Size >= 0 && FWritten < FSection.Size;
        if (FScan->MayEndAtEof() && !short_) {
            FBytes.clear();
            if (lastBroken) FDecoder.FinishAtEnd(FBytes);
            sink.Write(reinterpret_cast<const uint8_t*>(FBytes.data()), static_cast<int64_t>(FBytes.size()));
            break;
        }
        // The input ended inside the section: it may go on in the next volume.
        if (!OpenNextVolume()) {
            ReportError(FEntry.StoredName, short_ ? "a part is missing" : "the end line is missing", 25178,
                        FVolumeName); // "EOL not found"
            return drReported;
        }
    }
    if (sink.Failed()) return drWriteFailed;
    if (FBadLine) return drBadData;
    if (!FDecoder.Whole()) return drBadData;
    SetCrcResult(FEntry.Crc);
    return drOk;
}

bool TUUDecode::FindSection() {
    std::string line;
    int64_t offset = 0, length = 0;
    FBegun = false;
    while (!FBegun && !IsCancelled() && FIn->Lines->Next(line, offset, length))
        FScan->Line(line, offset, length);
    return FBegun;
}

void TUUDecode::ExtractEntries(TStream32* archive) {
    if (!archive) return;
    const TSizes sizes = MeasureSections(*archive);
    for (const auto& [name, size] : sizes.Sections) {
        if (!Selected(name)) continue;
        FTotalPacked = SaturatingAdd(FTotalPacked, size);
        FTotalUnpacked = SaturatingAdd(FTotalUnpacked, size);
    }
    FRunRemaining = FTotalUnpacked;
    FNewestDate = FileDosDate(FArchiveFile);
    if (sizes.Sections.empty()) {
        ReportError(FArchiveFile, "", 25123, FVolumeName); // "No BEGIN line"
        return;
    }

    FIn = std::make_unique<TInput>();
    FIn->Lines = std::make_unique<TMailLines>(*archive);
    FVolume = 0;
    FOnData = [this](const std::string& line) {
        // A section that begins with its first data line hands it over
        // before its output is open.
        if (!FSink && FBegun && FHeld.size() < 4) FHeld.push_back(line);
        if (!FSink || FBadLine) return;
        FBytes.clear();
        if (!FDecoder.Line(line, FBytes)) {
            // A new volume's own header lines come before its data.
            if (!FContinuing) FBadLine = true;
            return;
        }
        if (!FBytes.empty()) FContinuing = false;
        FWritten += static_cast<int64_t>(FBytes.size());
        FSink->Write(reinterpret_cast<const uint8_t*>(FBytes.data()), static_cast<int64_t>(FBytes.size()));
    };
    FScan = std::make_unique<TMailScanner>(
        TMailScanner::TEvents{[&](const TMailSection& s) {
                                  FSection = s;
                                  FBegun = true;
                                  FHeld.clear();
                                  FEnded = FComplete = FBadLine = FContinuing = false;
                              },
                              [this](const std::string& line) { FOnData(line); },
                              [&](int64_t, bool complete) {
                                  FEnded = true;
                                  FComplete = complete;
                              }});

    size_t index = 0;
    while (!IsCancelled()) {
        if (!FindSection()) {
            // A volume of a split ZIP names how many follow; each is an encoded file of its own.
            if (!FScan->MoreVolumes() || IsCancelled()) break;
            const std::string next = NextVolumeName(FVolumeName, FVolume + 1);
            if (!OpenNextVolume()) {
                ReportError(next, "a volume of the split archive is missing", E_OPEN_FILE, FVolumeName);
                break;
            }
            FScan->NextFile();
            continue;
        }
        const int64_t size = index < sizes.Sections.size() ? sizes.Sections[index].second : 0;
        ++index;
        TCurrentEntry& e = FEntry;
        e = TCurrentEntry{};
        e.StoredName = FSection.Name;
        e.PackedSize = e.UnpackedSize = size;
        e.DosDate = FNewestDate;
        e.OutputPath = Target() == etFiles ? OutputPath(FSection.Name) : FSection.Name;
        if (!Selected(FSection.Name)) continue; // its lines pass through the scanner unused
        TEntryParts parts;
        parts.Decode = [&](TDecoderFn decoder, TEntrySink& sink) {
            TDecodeJob job{*this, *archive, nullptr, e.PackedSize, e.UnpackedSize, sink};
            return decoder(job);
        };
        try {
            ExtractEntry(parts);
        } catch (const EDavError&) {
            // The entry ends; the next one goes on.
        }
        FSink = nullptr;
    }
    FScan.reset();
    FIn.reset();
}

} // namespace dav
