#include "jobs/EngineJob.h"

#include "davBase.h"

#include <QFileInfo>
#include <QMetaMethod>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <pthread.h>

// Shared by the bridge, the worker and every question handle of one run. The cancel flag is
// written under the mutex, so that a worker checking it before it sleeps cannot miss the wake-up.
// What the worker hands to the window waits in Queue, under a lock of ours: the lock of Qt's own
// event queue is invisible to the race detector, so only a bare wake-up goes through Qt.
struct TJobState {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::atomic<bool> CancelFlag{false};
    TJobProgress Progress;                   // under Mutex
    std::deque<std::function<void()>> Queue; // under Mutex
    bool DrainPosted = false;                // under Mutex

    void Cancel() {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            CancelFlag.store(true);
        }
        Wake.notify_all();
    }
};

struct TPendingQuestion {
    explicit TPendingQuestion(TQuestion question) : Question(std::move(question)) {}
    const TQuestion Question;
    bool Answered = false; // under the state's Mutex
    TAnswer Answer;
};

namespace {

TAnswer CancelledAnswer() {
    TAnswer answer;
    answer.Cancelled = true;
    return answer;
}

QString Quoted(const std::string& path) {
    return QLatin1Char('"') + QFileInfo(QString::fromStdString(path)).fileName() + QLatin1Char('"');
}

} // namespace

// ---------------------------------------------------------------- TJobQuestion

const TQuestion& TJobQuestion::Question() const {
    static const TQuestion none;
    return pending_ ? pending_->Question : none;
}

void TJobQuestion::Answer(const TAnswer& answer) const {
    if (!pending_) return;
    {
        const std::lock_guard<std::mutex> lock(state_->Mutex);
        if (pending_->Answered || state_->CancelFlag.load()) return;
        pending_->Answer = answer;
        pending_->Answer.Cancelled = false;
        pending_->Answered = true;
    }
    state_->Wake.notify_all();
}

bool TJobQuestion::Settled() const {
    if (!pending_) return true;
    const std::lock_guard<std::mutex> lock(state_->Mutex);
    return pending_->Answered || state_->CancelFlag.load();
}

// ---------------------------------------------------------------- TJobContext

TJobContext::TJobContext(TJobBridge* bridge, std::shared_ptr<TJobState> state)
    : bridge_(bridge), state_(std::move(state)) {}

bool TJobContext::Cancelled() const {
    return state_->CancelFlag.load(std::memory_order_relaxed);
}

bool TJobContext::CheckCancel(dav::TZipCommon& component) {
    FlushAgedErrors();
    if (!Cancelled()) return false;
    if (!component.IsCancelled()) component.CancelProcess(true);
    return true;
}

void TJobContext::Post(std::function<void()> onWindow) {
    FlushErrors();
    PostNow(std::move(onWindow));
}

void TJobContext::PostNow(std::function<void()> onWindow) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(state_->Mutex);
        state_->Queue.push_back(std::move(onWindow));
        wake = !std::exchange(state_->DrainPosted, true);
    }
    if (wake) QMetaObject::invokeMethod(bridge_, "Drain", Qt::QueuedConnection);
}

void TJobContext::Error(int code, const std::string& fileName, const std::string& extendedMsg,
                        const std::string& volumeID) {
    TJobError e;
    e.Code = code;
    e.Text = QString::fromUtf8(dav::MessageText(code));
    e.FileName = QString::fromStdString(fileName);
    e.ExtendedMsg = QString::fromStdString(extendedMsg);
    e.VolumeID = QString::fromStdString(volumeID);
    errors_.push_back(std::move(e));
    if (!sinceErrors_.isValid() || sinceErrors_.elapsed() >= kErrorDelayMs) FlushErrors();
}

void TJobContext::FlushErrors() {
    if (errors_.empty()) return;
    PostNow([bridge = bridge_, errors = std::exchange(errors_, {})] {
        // A receiver's modal box may see the job stopped, or the bridge deleted, before it returns.
        const QPointer<TJobBridge> self(bridge);
        const std::shared_ptr<TJobState> state = bridge->state_;
        for (const TJobError& e : errors) {
            if (!self || bridge->state_ != state) return;
            emit bridge->error(e);
        }
    });
    sinceErrors_.start();
}

void TJobContext::FlushAgedErrors() {
    if (!errors_.empty() && sinceErrors_.elapsed() >= kErrorDelayMs) FlushErrors();
}

void TJobContext::Progress(int entryPercent, int totalPercent) {
    FlushAgedErrors();
    const std::lock_guard<std::mutex> lock(state_->Mutex);
    state_->Progress.EntryPercent = entryPercent;
    state_->Progress.TotalPercent = totalPercent;
}

void TJobContext::ProgressItem(const QString& item) {
    const std::lock_guard<std::mutex> lock(state_->Mutex);
    state_->Progress.Item = item;
}

TAnswer TJobContext::Ask(const TQuestion& question) {
    FlushErrors();
    if (Cancelled()) return CancelledAnswer();
    auto pending = std::make_shared<TPendingQuestion>(question);
    PostNow([bridge = bridge_, state = state_, pending] { bridge->DeliverQuestion(state, pending); });
    std::unique_lock<std::mutex> lock(state_->Mutex);
    state_->Wake.wait(lock, [&] { return pending->Answered || state_->CancelFlag.load(); });
    return pending->Answered ? pending->Answer : CancelledAnswer();
}

void TJobContext::ForwardEvents(dav::TZipCommon& component) {
    using namespace dav;
    component.OnError = [this](TZipCommon*, const std::string& fileName, const std::string& extendedMsg,
                               const std::string& volumeID, int code) {
        // A cancelled job says so by its end; "User canceled" is no error to show.
        if (code == E_CANCELED) return;
        Error(code, fileName, extendedMsg, volumeID);
    };
    component.OnProgress = [this](TZipCommon* sender, uint8_t byFile, uint8_t byArchive) {
        Progress(byFile, byArchive);
        CheckCancel(*sender);
    };
    component.OnCorruptZipHeader = [this](TZipCommon* sender, THeaderTypeState found, bool& cancel) {
        TQuestion q;
        q.Kind = TQuestionKind::DamagedDirectory;
        q.Title = QStringLiteral("Damaged archive");
        q.FileName = QString::fromStdString(sender->ArchiveFile());
        q.Text = (found.Contains(htEnding)
                      ? QStringLiteral("The central directory of %1 is damaged.")
                      : QStringLiteral("%1 is a damaged ZIP: the end of its central "
                                       "directory was not found (the file may be cut short)."))
                     .arg(Quoted(sender->ArchiveFile())) +
                 QStringLiteral("\n\nList the entries that its local headers describe?");
        q.Default.Yes = true;
        const TAnswer a = Ask(q);
        cancel = !a.Yes || a.Cancelled;
        CheckCancel(*sender);
    };
    component.OnGetPassword = [this](TZipCommon* sender, const std::string& fileName, std::string& password,
                                     TSeedKeyRecord&, TSeedKeyRecord&, bool& tryAgain) {
        TQuestion q;
        q.Kind = TQuestionKind::Password;
        q.Title = QStringLiteral("Password");
        q.FileName = QString::fromStdString(fileName);
        q.Text = QStringLiteral("%1 is encrypted. Enter its password:").arg(Quoted(fileName));
        const TAnswer a = Ask(q);
        tryAgain = a.Yes && !a.Cancelled;
        if (tryAgain) password = a.Value.toStdString();
        CheckCancel(*sender);
    };
    component.OnNextVolume = [this](TZipCommon* sender, std::string& volumeName, int volumeID, bool exists,
                                    bool& cancel) {
        TQuestion q;
        q.Kind = TQuestionKind::NextVolume;
        q.Title = QStringLiteral("Next volume");
        q.FileName = QString::fromStdString(volumeName);
        q.Value = q.FileName;
        q.Text =
            QStringLiteral("Volume %1 of the archive is needed: %2").arg(volumeID).arg(Quoted(volumeName));
        q.Default.Yes = exists;
        q.Default.Value = q.Value;
        const TAnswer a = Ask(q);
        cancel = !a.Yes || a.Cancelled;
        if (!cancel && !a.Value.isEmpty()) volumeName = a.Value.toStdString();
        CheckCancel(*sender);
    };
}

// ---------------------------------------------------------------- TJobBridge

TJobBridge::TJobBridge(QObject* owner) : QObject(owner) {}

TJobBridge::~TJobBridge() {
    Stop();
}

bool TJobBridge::Start(std::unique_ptr<TEngineJob> job) {
    if (Running() || !job) return false;
    job_ = std::move(job);
    state_ = std::make_shared<TJobState>();
    worker_ = std::thread([this, job = job_.get(), state = state_, name = job_->Name().left(15).toUtf8()] {
        pthread_setname_np(pthread_self(), name.constData());
        TJobContext context(this, state);
        try {
            job->Run(context);
        } catch (const dav::EDavError& e) {
            context.Error(e.Code, {}, e.what());
        } catch (const std::exception& e) {
            context.Error(dav::E_UNKNOWN, {}, e.what());
        } catch (...) {
            context.Error(dav::E_UNKNOWN, {}, "unknown exception");
        }
        context.FlushErrors();
        // Posted last, so the window has had every event of the job when it hears of the end.
        context.PostNow([this, state] { Ended(state); });
    });
    return true;
}

void TJobBridge::Cancel() {
    if (state_ && Running()) state_->Cancel();
}

void TJobBridge::Stop() {
    if (!Running()) return;
    state_->Cancel();
    worker_.join();
    job_.reset();
    state_.reset();
}

TJobProgress TJobBridge::Progress() const {
    if (!state_) return {};
    const std::lock_guard<std::mutex> lock(state_->Mutex);
    return state_->Progress;
}

void TJobBridge::Drain() {
    const std::shared_ptr<TJobState> state = state_;
    if (!state) return; // stopped: its queue went with it
    std::deque<std::function<void()>> work;
    {
        const std::lock_guard<std::mutex> lock(state->Mutex);
        work.swap(state->Queue);
        state->DrainPosted = false;
    }
    // Any of these may stop the job, start another, or see the bridge deleted.
    const QPointer<TJobBridge> self(this);
    for (std::function<void()>& onWindow : work) {
        if (!self || state_ != state) return;
        onWindow();
    }
}

void TJobBridge::DeliverQuestion(const std::shared_ptr<TJobState>& state,
                                 const std::shared_ptr<TPendingQuestion>& pending) {
    const TJobQuestion question(state, pending);
    // A cancelled job no longer waits: asking the user would only confuse.
    if (state != state_ || question.Settled()) return;
    if (!isSignalConnected(QMetaMethod::fromSignal(&TJobBridge::questionAsked))) {
        question.Answer(pending->Question.Default);
        return;
    }
    // A receiver's modal box may see the owner closed, and this bridge deleted, before it returns.
    emit questionAsked(question);
}

void TJobBridge::Ended(const std::shared_ptr<TJobState>& state) {
    if (state != state_ || !Running()) return;
    worker_.join();
    const std::unique_ptr<TEngineJob> job = std::move(job_);
    const bool cancelled = state->CancelFlag.load();
    // Finished may show a box and see the owner, and this bridge, deleted meanwhile.
    const QPointer<TJobBridge> self(this);
    job->Finished(cancelled);
    if (self) emit finished(cancelled);
}
