/*
 * Test checks that the archive has a name, that its type has an extractor and that OnStatus is
 * set, then returns TestEntries(). ExtractEntries builds the extractor the format table gives for
 * FArcType and copies this object's selection, folder and password settings into it. It forwards
 * every event with this object as the sender, then runs the extractor's TestEntries and copies
 * back the count and the passwords.
 */
#include "davZipCheck.h"

#include "davFormats.h"
#include "davUnGZip.h"

namespace dav {

int TZipCheck::Test() {
    // An empty archive name and a type with no extractor both report 25244 and return 0 before
    // anything else is tried.
    if (FArchiveFile.empty() || !FormatOf(FArcType).MakeExtractor) {
        ReportError(FArchiveFile, "", 25244, FArchiveFile);
        return 0;
    }
    // OnStatus must be set here because the OnEnd handler below calls it without a check.
    if (!OnStatus) {
        ReportError(FArchiveFile, "OnStatus", E_EVENT_NOT_ASSIGNED, FArchiveFile);
        return 0;
    }
    return TestEntries();
}

void TZipCheck::ExtractEntries(TStream32*) {
    std::unique_ptr<TDecompressClass> x = MakeExtractor(FArcType);
    if (!x) {
        ReportError(FArchiveFile, "", 25244, FArchiveFile);
        return;
    }
    x->SetArchiveFile(FArchiveFile);
    x->SetFileSpec(FFileSpec);
    x->SetExcludeSpec(FExcludeSpec);
    x->SetRecurseDirs(RecurseDirs());
    x->SetUseStoredDirs(UseStoredDirs());
    x->SetCreateStoredDirs(false);
    x->SetPasswords(Passwords());
    x->SetPasswordAttempts(PasswordAttempts());
    if (!Password().empty()) x->SetPassword(Password());
    // The handlers capture this reference, which stays valid while x lives, through the
    // TestEntries call.
    TDecompressClass& inner = *x;
    // The tester's Entry() is the entry under test, for hosts that look at it in their events.
    x->OnBegin = [this, &inner](TZipCommon*, const std::string& name, int count, bool& go) {
        FEntry = inner.Entry();
        if (OnBegin) OnBegin(this, name, count, go);
    };
    x->OnEnd = [this, &inner](TZipCommon*, const std::string& name, bool pass) {
        FEntry = inner.Entry();
        OnStatus(this, name, pass);
        if (OnEnd) OnEnd(this, name, pass);
    };
    x->OnError = [this](TZipCommon*, const std::string& file, const std::string& extra,
                        const std::string& volume, int code) {
        if (OnError) OnError(this, file, extra, volume, code);
    };
    x->OnProgress = [this, &inner](TZipCommon*, uint8_t byFile, uint8_t byArchive) {
        if (OnProgress) OnProgress(this, byFile, byArchive);
        // Cancellation is checked at each progress event and passed on to the extractor.
        if (IsCancelled()) inner.CancelProcess(true);
    };
    x->OnNextVolume = [this](TZipCommon*, std::string& name, int number, bool exists, bool& cancel) {
        if (OnNextVolume) OnNextVolume(this, name, number, exists, cancel);
    };
    x->OnGetPassword = OnGetPassword;
    x->OnGetZipFirstDisk = OnGetZipFirstDisk;
    x->OnGetZipNextDisk = OnGetZipNextDisk;
    x->OnGetZipLastDisk = OnGetZipLastDisk;
    x->OnCorruptZipHeader = OnCorruptZipHeader;
    x->OnNestedTarFile = OnNestedTarFile;
    // OnChangeArchive is passed on only when the extractor is a TNestedTarHost.
    if (auto* nested = dynamic_cast<TNestedTarHost*>(x.get())) nested->OnChangeArchive = OnChangeArchive;
    SetExtractedCount(x->TestEntries());
    // The extractor's passwords after its run are copied back into this object.
    SetPasswords(x->Passwords());
}

} // namespace dav
