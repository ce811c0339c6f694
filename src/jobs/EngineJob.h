// The one road between engine work and the windows. A job runs on its own worker thread and never
// touches a widget; everything it has to say (rows, errors, progress, questions) reaches the window
// thread through its owner's TJobBridge as queued calls, in the order the job said it. A question
// parks the worker until the window answers it or the job is cancelled, so neither side can wait on
// the other for ever: Cancel, Stop and the bridge's destruction all wake a waiting question.
//
//   window thread                               worker thread
//   bridge->Start(job)  ---------------------->  job->Run(context)
//   OnBatch / error() / questionAsked()  <-----  context.Post / Error / Ask (Ask waits here)
//   question.Answer(...)  -------------------->  Ask returns
//   job->Finished(), finished()  <-------------  Run returned
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dav {
class TZipCommon;
}

class TJobBridge;
struct TJobState;
struct TPendingQuestion;

// An engine error as the windows show it: the message number, its text and where it happened.
struct TJobError {
    int Code = 0;
    QString Text; // dav::MessageText(Code)
    QString FileName;
    QString ExtendedMsg;
    QString VolumeID;
};

// What a progress window polls.
struct TJobProgress {
    int EntryPercent = 0;
    int TotalPercent = 0;
    QString Item; // what the job works on now
};

enum class TQuestionKind {
    DamagedDirectory, // the ZIP directory is damaged: go on with the local headers?
    Overwrite,        // Choice: a dav::TOverwriteMode
    Password,         // Value: the password
    NextVolume,       // Value: the volume's file name
    ReadOnlyArchive,  // the archive to be written is read-only: make it writable?
    NestedTar         // a compressed file holds a TAR: extract its members rather than the TAR?
};

struct TAnswer {
    bool Yes = false;       // go on, accept
    bool Cancelled = false; // the job was cancelled (or stopped) while it waited
    int Choice = 0;
    QString Value;
};

struct TQuestion {
    TQuestionKind Kind = TQuestionKind::DamagedDirectory;
    QString Title;
    QString Text;     // ready to show
    QString FileName; // the archive, entry or volume it is about
    QString Value;    // the proposed value (a volume name)
    QString Detail;   // a second text (the overwrite prompt: the existing file, then the entry)
    TAnswer Default;  // given when nobody listens to questionAsked
};

// A question waiting on the window thread. Copies share the question; the first Answer counts, and
// answering after the job was cancelled does nothing. A receiver may answer at once (a modal box)
// or keep the handle and answer later (a prompt window).
class TJobQuestion {
  public:
    TJobQuestion() = default;
    const TQuestion& Question() const;
    void Answer(const TAnswer& answer) const;
    // Answered, or no longer waited for.
    bool Settled() const;

  private:
    friend class TJobBridge;
    TJobQuestion(std::shared_ptr<TJobState> state, std::shared_ptr<TPendingQuestion> pending)
        : state_(std::move(state)), pending_(std::move(pending)) {}
    std::shared_ptr<TJobState> state_;
    std::shared_ptr<TPendingQuestion> pending_;
};

// What a running job holds on the worker thread. Every call is made from that thread.
class TJobContext {
  public:
    TJobContext(const TJobContext&) = delete;
    TJobContext& operator=(const TJobContext&) = delete;

    // The window asked the job to stop.
    bool Cancelled() const;
    // Once the window has asked to stop, sets the component's own cancel flag so that its loops end;
    // returns Cancelled(). Called here on the worker: CancelProcess reports through the component's
    // events and reads its run state, which would race with the run from the window thread.
    bool CheckCancel(dav::TZipCommon& component);

    // Runs onWindow on the window thread after everything posted before it, unless the job has been
    // stopped by then. onWindow must not refer to the job's worker-side state.
    void Post(std::function<void()> onWindow);
    // Reaches the window as error() in order with everything else; an error that follows another
    // within kErrorDelayMs waits for up to that long, so that a component reporting every entry of
    // a damaged archive sends a few batches and not one call per entry.
    void Error(int code, const std::string& fileName, const std::string& extendedMsg = {},
               const std::string& volumeID = {});
    static constexpr int kErrorDelayMs = 40;
    void Progress(int entryPercent, int totalPercent);
    void ProgressItem(const QString& item);
    // Blocks until the window answers; a cancelled job gets Cancelled at once.
    TAnswer Ask(const TQuestion& question);

    // Routes a component's errors, progress and questions (damaged directory, password, next
    // volume) through this context. The handlers refer to the context: use the component only
    // inside Run.
    void ForwardEvents(dav::TZipCommon& component);

  private:
    friend class TJobBridge;
    TJobContext(TJobBridge* bridge, std::shared_ptr<TJobState> state);
    void PostNow(std::function<void()> onWindow);
    void FlushErrors();
    void FlushAgedErrors();
    TJobBridge* bridge_;
    std::shared_ptr<TJobState> state_;
    std::vector<TJobError> errors_; // not yet posted
    QElapsedTimer sinceErrors_;     // since errors were last posted
};

class TEngineJob {
  public:
    virtual ~TEngineJob() = default;
    // The thread's name, for debuggers and thread lists (15 characters are kept).
    virtual QString Name() const { return QStringLiteral("engineJob"); }
    // The work, on the worker thread; an exception that escapes is reported as an error.
    virtual void Run(TJobContext& context) = 0;
    // On the window thread once Run has returned and the worker has ended, so the job's worker-side
    // fields may be read here; not called when the job was stopped.
    virtual void Finished(bool cancelled) { (void)cancelled; }
};

// Collects rows on the worker and hands them on in batches that double in size up to `most`, and
// that never wait longer than delayMs while rows keep coming, so that a fast job costs the window
// few calls and a slow one still shows its first rows at once.
template <class TRow> class TRowBatcher {
  public:
    using TSend = std::function<void(std::vector<TRow>&& rows)>;
    explicit TRowBatcher(TSend send, size_t first = 512, size_t most = 32768, int delayMs = 40)
        : send_(std::move(send)), flushAt_(first), most_(most), delayMs_(delayMs) {
        rows_.reserve(flushAt_);
        clock_.start();
    }
    void Add(TRow&& row) {
        rows_.push_back(std::move(row));
        if (rows_.size() >= flushAt_ || clock_.elapsed() >= delayMs_) Flush();
    }
    void Flush() {
        if (rows_.empty()) return;
        send_(std::exchange(rows_, {}));
        flushAt_ = std::min(flushAt_ * 2, most_);
        rows_.reserve(flushAt_);
        clock_.restart();
    }

  private:
    TSend send_;
    std::vector<TRow> rows_;
    size_t flushAt_;
    size_t most_;
    int delayMs_;
    QElapsedTimer clock_;
};

// Runs one job at a time for its owner (a page, a progress window) and carries the job's events to
// the window thread. Destroying the bridge stops its job.
class TJobBridge : public QObject {
    Q_OBJECT
  public:
    explicit TJobBridge(QObject* owner = nullptr);
    ~TJobBridge() override;

    // Starts job on a new worker thread; false (and job dropped) while another job runs.
    bool Start(std::unique_ptr<TEngineJob> job);
    // From Start until the job's end has reached the window thread.
    bool Running() const { return worker_.joinable(); }
    // Asks the job to stop; a question it waits on returns Cancelled. The job still ends normally:
    // Finished(true) and finished(true) follow.
    void Cancel();
    // Cancels and waits for the worker; nothing more of that job reaches the window thread.
    void Stop();
    // The running (or last) job's progress.
    TJobProgress Progress() const;

  signals:
    void error(const TJobError& error);
    // Answer through the handle; with no receiver the question's Default is the answer.
    void questionAsked(const TJobQuestion& question);
    void finished(bool cancelled);

  private slots:
    // Runs what the worker has queued for the window thread.
    void Drain();

  private:
    friend class TJobContext;
    void DeliverQuestion(const std::shared_ptr<TJobState>& state,
                         const std::shared_ptr<TPendingQuestion>& pending);
    void Ended(const std::shared_ptr<TJobState>& state);

    std::unique_ptr<TEngineJob> job_;
    // A plain thread: its join is an ordering the race detector sees, which QThread::wait is not.
    std::thread worker_;
    std::shared_ptr<TJobState> state_; // of the running or last job; events of any other are dropped
};
