// The bridge between engine jobs and the windows, driven by fake jobs: no archive is read. What a
// job body writes is read by the test only after the job's end has reached the window thread.
#include "jobs/EngineJob.h"

#include "davRirED.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

// Registers TQuestionKind with the meta-type system so it can be a data column in
// forwardedPromptsSetTheEnginesAnswers_data.
Q_DECLARE_METATYPE(TQuestionKind)

namespace {

// A job whose work is a lambda supplied by the test; Run passes the job context to that lambda,
// and Finished passes the cancelled flag to an optional callback.
class TFakeJob : public TEngineJob {
  public:
    using TBody = std::function<void(TJobContext&)>;
    explicit TFakeJob(TBody body, std::function<void(bool)> finished = {})
        : body_(std::move(body)), finished_(std::move(finished)) {}
    void Run(TJobContext& context) override { body_(context); }
    // In eventsKeepTheOrderTheJobGaveThem this callback logs before the bridge's own finished
    // signal does.
    void Finished(bool cancelled) override {
        if (finished_) finished_(cancelled);
    }

  private:
    TBody body_;
    std::function<void(bool)> finished_;
};

// Wraps the lambdas in an owned job, ready to be handed to TJobBridge::Start.
std::unique_ptr<TEngineJob> Job(TFakeJob::TBody body, std::function<void(bool)> finished = {}) {
    return std::make_unique<TFakeJob>(std::move(body), std::move(finished));
}

// Builds a question whose default answer carries the given Yes flag and the value "default", which
// aQuestionNobodyHearsGetsItsDefault expects to come back unchanged.
TQuestion Question(TQuestionKind kind, bool defaultYes = false) {
    TQuestion q;
    q.Kind = kind;
    q.Text = QStringLiteral("Go on?");
    q.Default.Yes = defaultYes;
    q.Default.Value = QStringLiteral("default");
    return q;
}

// Waits until the job's end has reached the window thread.
bool WaitEnded(TJobBridge& bridge, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (bridge.Running() && t.elapsed() < timeoutMs) QTest::qWait(5);
    return !bridge.Running();
}

} // namespace

// Every test makes its own bridge, so no job or connection outlives a test.
class EngineJobTest : public QObject {
    Q_OBJECT

  private slots:
    // Passes 100000 numbers through a row batcher on the worker, then checks on the window thread
    // that they all arrived, in order and in batches.
    void batchesArriveWholeAndInOrder() {
        constexpr int kRows = 100000;
        TJobBridge bridge;
        std::vector<int> got;      // window thread only
        std::vector<size_t> sizes; // window thread only
        QSignalSpy finished(&bridge, &TJobBridge::finished);
        // The body runs on the worker; each batch is moved into a shared vector captured by the
        // posted call, which appends it on the window thread.
        QVERIFY(bridge.Start(Job([&](TJobContext& job) {
            TRowBatcher<int> rows([&](std::vector<int>&& batch) {
                job.Post([&got, &sizes, b = std::make_shared<std::vector<int>>(std::move(batch))] {
                    sizes.push_back(b->size());
                    got.insert(got.end(), b->begin(), b->end());
                });
            });
            for (int i = 0; i < kRows; ++i) rows.Add(int(i));
            // Flush sends the last partial batch; without it the rows after the last full batch
            // would never arrive.
            rows.Flush();
        })));
        // The bridge's finished signal passes false, meaning the job was not cancelled.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(finished[0][0].toBool(), false);
        QCOMPARE(got.size(), size_t(kRows));
        for (int i = 0; i < kRows; ++i)
            if (got[size_t(i)] != i) QFAIL(qPrintable(QString("row %1 holds %2").arg(i).arg(got[size_t(i)])));
        // Batched, not a call per row, and never more than the largest batch.
        QVERIFY(sizes.size() > 1);
        // kRows / 512 is 195, so there are at most 195 batches; the first holds at most 512 rows
        // and none holds more than 32768.
        QVERIFY(sizes.size() <= size_t(kRows / 512));
        QVERIFY(sizes.front() <= 512);
        QVERIFY(*std::max_element(sizes.begin(), sizes.end()) <= 32768);
    }

    void slowRowsShowBeforeTheJobEnds() {
        // A job that finds rows slowly must not hold them back until its batch is full.
        TJobBridge bridge;
        int shown = 0;
        // Stays -1 if no question ever reaches the window thread.
        int shownWhenAsked = -1;
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) {
            shownWhenAsked = shown;
            q.Answer(TAnswer{});
        });
        QVERIFY(bridge.Start(Job([&](TJobContext& job) {
            TRowBatcher<int> rows(
                [&](std::vector<int>&& batch) { job.Post([&shown, n = int(batch.size())] { shown += n; }); });
            for (int i = 0; i < 10; ++i) rows.Add(int(i));
            // Rows 0 to 9 are followed by a 60 ms pause, then row 10 comes just before the
            // question.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            rows.Add(10);
            job.Ask(Question(TQuestionKind::Overwrite)); // the job is still running here
            rows.Flush();
        })));
        QVERIFY(WaitEnded(bridge));
        // 11 means rows 0 to 10, including the one added just before Ask, reached the window
        // before the question did.
        QCOMPARE(shownWhenAsked, 11);
        // Still 11 after the final Flush, so no row was sent twice.
        QCOMPARE(shown, 11);
    }

    void eventsKeepTheOrderTheJobGaveThem() {
        TJobBridge bridge;
        QStringList log;
        connect(&bridge, &TJobBridge::error, this,
                [&](const TJobError& e) { log << QString("error %1 %2").arg(e.Code).arg(e.FileName); });
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) {
            log << "question";
            q.Answer(TAnswer{});
        });
        connect(&bridge, &TJobBridge::finished, this, [&] { log << "finished"; });
        QVERIFY(bridge.Start(Job(
            [&](TJobContext& job) {
                job.Post([&] { log << "row A"; });
                job.Error(dav::E_BAD_HEADER, "a.txt");
                job.Error(dav::E_CRC, "b.txt"); // close behind the first: waits for the next event
                job.Post([&] { log << "row B"; });
                job.Error(dav::E_SEEK, "c.txt");
                job.Ask(Question(TQuestionKind::Password));
                // An error after the answered question must still come before the job's end.
                job.Error(dav::E_UNEXPECTED_EOF, "d.txt");
            },
            [&](bool) { log << "job finished"; })));
        QVERIFY(WaitEnded(bridge));
        // The expected log keeps the exact order of the body's calls; the job's own Finished comes
        // before the bridge's finished signal.
        QCOMPARE(log,
                 QStringList({"row A", "error 25114 a.txt", "error 25151 b.txt", "row B", "error 25293 c.txt",
                              "question", "error 25176 d.txt", "job finished", "finished"}));
    }

    void errorsCarryNumberTextAndPlace() {
        TJobBridge bridge;
        std::vector<TJobError> errors;
        connect(&bridge, &TJobBridge::error, this, [&](const TJobError& e) { errors.push_back(e); });
        QVERIFY(bridge.Start(Job([](TJobContext& job) {
            dav::TRirED component;
            // ForwardEvents connects the engine component's events to the job, so the component's
            // OnError reaches the bridge's error signal.
            job.ForwardEvents(component);
            // The arguments after the sender are the file name, the extended message, the volume
            // and the code.
            component.OnError(&component, "dir/a.txt", "more", "vol1", dav::E_BAD_LOCAL_OFFSET);
            // A cancel is the job's end to tell, not an error to show.
            component.OnError(&component, "dir/a.txt", "", "0", dav::E_CANCELED);
        })));
        QVERIFY(WaitEnded(bridge));
        // One error only: the cancel report is dropped.
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].Code, int(dav::E_BAD_LOCAL_OFFSET));
        // The text is not passed by the component; it comes from the error code.
        QCOMPARE(errors[0].Text, QString("Bad offset to local header"));
        QCOMPARE(errors[0].FileName, QString("dir/a.txt"));
        QCOMPARE(errors[0].ExtendedMsg, QString("more"));
        QCOMPARE(errors[0].VolumeID, QString("vol1"));
    }

    void anEscapingExceptionBecomesAnError_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("extended");
        // Kind 0 throws an engine error, 1 a standard exception and 2 an int; the last two both
        // map to E_UNKNOWN.
        QTest::newRow("engine error") << 0 << int(dav::E_UNEXPECTED_EOF) << "Unexpected end of file: tail";
        QTest::newRow("standard exception") << 1 << int(dav::E_UNKNOWN) << "out of paper";
        QTest::newRow("anything else") << 2 << int(dav::E_UNKNOWN) << "unknown exception";
    }
    // An exception escaping Run becomes exactly one error, and the bridge still signals finished
    // once.
    void anEscapingExceptionBecomesAnError() {
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QString, extended);
        TJobBridge bridge;
        std::vector<TJobError> errors;
        connect(&bridge, &TJobBridge::error, this, [&](const TJobError& e) { errors.push_back(e); });
        QSignalSpy finished(&bridge, &TJobBridge::finished);
        QVERIFY(bridge.Start(Job([kind](TJobContext&) {
            if (kind == 0) throw dav::EDavError(dav::E_UNEXPECTED_EOF, "tail");
            if (kind == 1) throw std::runtime_error("out of paper");
            throw 42;
        })));
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].Code, code);
        QCOMPARE(errors[0].ExtendedMsg, extended);
    }

    void aQuestionHoldsTheWorkerUntilAnswered_data() {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("value");
        QTest::newRow("yes, with a password") << true << "s3cret";
        QTest::newRow("no") << false << "";
    }
    void aQuestionHoldsTheWorkerUntilAnswered() {
        QFETCH(bool, yes);
        QFETCH(QString, value);
        TJobBridge bridge;
        // Atomic because the worker writes it while the window thread reads it.
        std::atomic<bool> pastQuestion{false};
        TAnswer received;
        TJobQuestion held;
        // The handler only stores the question; the copy is later answered from the test body,
        // which must reach the waiting worker.
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) { held = q; });
        QVERIFY(bridge.Start(Job([&](TJobContext& job) {
            received = job.Ask(Question(TQuestionKind::Password));
            pastQuestion = true;
        })));
        QTRY_VERIFY(!held.Settled());
        QCOMPARE(held.Question().Kind, TQuestionKind::Password);
        // 150 ms without an answer: the worker must still be blocked inside Ask.
        QTest::qWait(150);
        QVERIFY(!pastQuestion);
        QVERIFY(bridge.Running());

        TAnswer answer;
        answer.Yes = yes;
        answer.Value = value;
        held.Answer(answer);
        QVERIFY(held.Settled());
        TAnswer late;
        late.Yes = !yes;
        held.Answer(late); // the first answer counts
        QVERIFY(WaitEnded(bridge));
        QVERIFY(pastQuestion);
        QCOMPARE(received.Yes, yes);
        QCOMPARE(received.Value, value);
        // An answer given by the window is not marked as cancelled.
        QVERIFY(!received.Cancelled);
    }

    void aQuestionNobodyHearsGetsItsDefault_data() {
        QTest::addColumn<bool>("defaultYes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    // No handler is connected to questionAsked, so Ask must return the question's own default: its
    // Yes flag and the value "default".
    void aQuestionNobodyHearsGetsItsDefault() {
        QFETCH(bool, defaultYes);
        TJobBridge bridge;
        TAnswer received;
        QVERIFY(bridge.Start(Job(
            [&](TJobContext& job) { received = job.Ask(Question(TQuestionKind::NextVolume, defaultYes)); })));
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(received.Yes, defaultYes);
        QCOMPARE(received.Value, QString("default"));
    }

    // However the job's owner lets go of it while a question waits, the worker wakes and nothing
    // waits for ever.
    void lettingGoWhileAQuestionWaits_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("stop") << "stop";
        QTest::newRow("owner deleted") << "delete";
        QTest::newRow("owner deleted by the receiver") << "delete in handler";
    }
    void lettingGoWhileAQuestionWaits() {
        QFETCH(QString, how);
        // The bridge is a child of owner, so deleting owner also deletes the bridge; QPointer
        // shows whether owner is gone.
        QPointer<QWidget> owner = new QWidget;
        auto* bridge = new TJobBridge(owner);
        // Held in shared pointers captured by value, so the job body owns what it writes to.
        auto cancelledAnswer = std::make_shared<std::atomic<bool>>(false);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        TJobQuestion held;
        QSignalSpy finished(bridge, &TJobBridge::finished);
        connect(bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) {
            held = q;
            if (how == "delete in handler") delete owner; // a page closed while its box is up
        });
        QVERIFY(bridge->Start(Job([cancelledAnswer, ran](TJobContext& job) {
            *cancelledAnswer = job.Ask(Question(TQuestionKind::DamagedDirectory)).Cancelled;
            *ran = true;
        })));
        // Waits until the handler has stored the question with its text.
        QTRY_VERIFY(held.Question().Kind == TQuestionKind::DamagedDirectory &&
                    !held.Question().Text.isEmpty());

        if (how == "cancel") {
            // Cancel wakes the worker with a cancelled answer, and the bridge signals finished
            // with true.
            bridge->Cancel();
            QVERIFY(WaitEnded(*bridge));
            QCOMPARE(finished.size(), 1);
            QCOMPARE(finished[0][0].toBool(), true);
        } else if (how == "stop") {
            // Stop returns with the bridge no longer running.
            bridge->Stop();
            QVERIFY(!bridge->Running());
            QTest::qWait(20);
            QCOMPARE(finished.size(), 0); // nothing of a stopped job reaches the window
        } else if (how == "delete") {
            delete owner;
        }
        // owner is gone only in the two delete rows.
        QVERIFY(owner.isNull() == how.startsWith("delete"));
        // In every row the worker gets past Ask with a cancelled answer, and the stored question
        // counts as settled.
        QTRY_VERIFY(*ran);
        QVERIFY(*cancelledAnswer);
        QVERIFY(held.Settled());
        held.Answer(TAnswer{}); // a box answered late does no harm
        // In the delete rows owner is already null, and deleting a null pointer does nothing; in
        // the others this frees owner and its bridge.
        delete owner;
    }

    void aCancelledJobAsksNobody() {
        TJobBridge bridge;
        int asked = 0;
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion&) { ++asked; });
        TAnswer received;
        QVERIFY(bridge.Start(
            Job([&](TJobContext& job) { received = job.Ask(Question(TQuestionKind::Overwrite)); })));
        bridge.Cancel(); // before the window has had a chance to show the question
        QVERIFY(WaitEnded(bridge));
        // The question never reached the window, yet the worker's Ask returned a cancelled answer.
        QCOMPARE(asked, 0);
        QVERIFY(received.Cancelled);
    }

    // The job loops, posting one call per millisecond, until it sees the cancel.
    void closingTheOwnerStopsABusyJob() {
        QPointer<QWidget> owner = new QWidget;
        auto* bridge = new TJobBridge(owner);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        int batches = 0;
        QVERIFY(bridge->Start(Job([ended, &batches](TJobContext& job) {
            while (!job.Cancelled()) {
                job.Post([&batches] { ++batches; });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            *ended = true;
        })));
        // Waits until a few posted calls have run on the window thread.
        QTRY_VERIFY(batches > 3);
        QElapsedTimer t;
        t.start();
        // Deleting owner deletes the bridge, which must cancel its worker and wait for it: ended
        // is already true when delete returns, well within 5 s.
        delete owner;
        QVERIFY(*ended); // the bridge waited for its worker
        QVERIFY(t.elapsed() < 5000);
        // No posted call runs once the bridge is gone.
        const int seen = batches;
        QTest::qWait(20);
        QCOMPARE(batches, seen); // what the job posted meanwhile went with the bridge
    }

    void oneJobAtATime() {
        TJobBridge bridge;
        std::atomic<bool> release{false};
        std::atomic<int> runs{0};
        auto body = [&](TJobContext& job) {
            ++runs;
            while (!release && !job.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        QVERIFY(bridge.Start(Job(body)));
        // A second Start while a job runs returns false, and its body never runs, as the run count
        // of 1 shows.
        QVERIFY(!bridge.Start(Job(body)));
        release = true;
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(runs.load(), 1);
        // Once the first job has ended, Start accepts a new one.
        QVERIFY(bridge.Start(Job(body)));
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(runs.load(), 2);
    }

    void progressCanBePolledWhileTheJobRuns() {
        TJobBridge bridge;
        TJobProgress polled;
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) {
            // Progress is read on the window thread while the worker waits in Ask, so the values
            // set before the question are in place.
            polled = bridge.Progress();
            q.Answer(TAnswer{});
        });
        QVERIFY(bridge.Start(Job([](TJobContext& job) {
            dav::TRirED component;
            job.ForwardEvents(component);
            // The item name is given by the job, while the component's progress event fills both
            // percentages: 30 for the entry and 60 for the total.
            job.ProgressItem(QStringLiteral("docs/a.txt"));
            component.OnProgress(&component, 30, 60);
            job.Ask(Question(TQuestionKind::Overwrite));
        })));
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(polled.EntryPercent, 30);
        QCOMPARE(polled.TotalPercent, 60);
        QCOMPARE(polled.Item, QString("docs/a.txt"));
    }

    void cancelSetsTheComponentsOwnFlag() {
        TJobBridge bridge;
        std::atomic<bool> running{false};
        bool componentCancelled = false;
        int errors = 0;
        connect(&bridge, &TJobBridge::error, this, [&] { ++errors; });
        QVERIFY(bridge.Start(Job([&](TJobContext& job) {
            dav::TRirED component;
            job.ForwardEvents(component);
            running = true;
            QElapsedTimer t;
            t.start();
            // An engine loop sees only its own flag; the forwarded progress event sets it.
            while (!component.IsCancelled() && t.elapsed() < 10000) component.OnProgress(&component, 0, 0);
            componentCancelled = component.IsCancelled();
        })));
        QTRY_VERIFY(running);
        // The bridge's Cancel does not touch the component directly; the forwarded OnProgress
        // event copies the cancel into the component's own flag.
        bridge.Cancel();
        QVERIFY(WaitEnded(bridge));
        QVERIFY(componentCancelled);
        QCOMPARE(errors, 0); // its "User canceled" report is not shown as an error
    }

    // The engine's prompts, answered on the window thread, set the engine's in-out parameters.
    void forwardedPromptsSetTheEnginesAnswers_data() {
        QTest::addColumn<TQuestionKind>("kind");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("cancel");   // the engine's Cancel, or for a password not TryAgain
        QTest::addColumn<QString>("value"); // the password or volume name afterwards
        // Go on clears the engine's Cancel flag, and stop leaves it set.
        QTest::newRow("damaged directory, go on") << TQuestionKind::DamagedDirectory << true << false << "";
        QTest::newRow("damaged directory, stop") << TQuestionKind::DamagedDirectory << false << true << "";
        QTest::newRow("password given") << TQuestionKind::Password << true << false << "answered";
        // A refused password or volume leaves the engine's string at "old", although the answer
        // offered "answered".
        QTest::newRow("password refused") << TQuestionKind::Password << false << true << "old";
        QTest::newRow("next volume chosen") << TQuestionKind::NextVolume << true << false << "answered";
        QTest::newRow("next volume refused") << TQuestionKind::NextVolume << false << true << "old";
    }
    void forwardedPromptsSetTheEnginesAnswers() {
        QFETCH(TQuestionKind, kind);
        QFETCH(bool, yes);
        QFETCH(bool, cancel);
        QFETCH(QString, value);
        TJobBridge bridge;
        TQuestion asked;
        // The handler always offers "answered" as the value; only Yes decides whether the engine
        // receives it.
        connect(&bridge, &TJobBridge::questionAsked, this, [&](const TJobQuestion& q) {
            asked = q.Question();
            TAnswer a;
            a.Yes = yes;
            a.Value = QStringLiteral("answered");
            q.Answer(a);
        });
        bool gotCancel = false;
        // Starts as "old" so the test can tell whether the engine's in-out string was overwritten.
        std::string gotValue = "old";
        QVERIFY(bridge.Start(Job([&](TJobContext& job) {
            dav::TRirED c;
            job.ForwardEvents(c);
            if (kind == TQuestionKind::DamagedDirectory) {
                gotCancel = true; // the engine's starting value
                c.OnCorruptZipHeader(&c, dav::THeaderTypeState{}, gotCancel);
            } else if (kind == TQuestionKind::Password) {
                dav::TSeedKeyRecord h, d;
                bool tryAgain = true;
                // tryAgain starts true; a refusal sets it to false, which the test reads as a
                // cancel.
                c.OnGetPassword(&c, "secret.txt", gotValue, h, d, tryAgain);
                gotCancel = !tryAgain;
            } else {
                c.OnNextVolume(&c, gotValue, 2, false, gotCancel);
            }
        })));
        QVERIFY(WaitEnded(bridge));
        QCOMPARE(asked.Kind, kind);
        QVERIFY(!asked.Text.isEmpty());
        QCOMPARE(gotCancel, cancel);
        // The value is checked only for the kinds that have a string parameter.
        if (kind != TQuestionKind::DamagedDirectory) QCOMPARE(QString::fromStdString(gotValue), value);
    }
};

// QTEST_MAIN creates the application object and runs every private slot as a test.
QTEST_MAIN(EngineJobTest)
#include "EngineJob_test.moc"
