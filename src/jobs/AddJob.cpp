#include "jobs/AddJob.h"

#include "jobs/ExtractJob.h"

void TAddJob::Run(TJobContext& context) {
    workflow::TAddHooks h;
    h.Cancelled = [&context] { return context.Cancelled(); };
    int lastTotal = 0;
    h.Progress = [&](int byFile, int byArchive, const std::string& item) {
        if (byArchive >= 0) lastTotal = byArchive;
        context.Progress(byFile, lastTotal);
        if (!item.empty()) context.ProgressItem(QString::fromStdString(item));
    };
    h.Finishing = [&] {
        context.Post([this] {
            if (OnFinishing) OnFinishing();
        });
    };
    h.AskReplace = [&context](const std::string& stored, const workflow::TFileFacts& inArchive,
                              const workflow::TFileFacts& onDisk) {
        TQuestion q;
        q.Kind = TQuestionKind::Overwrite;
        q.Title = QStringLiteral("Replace?");
        q.Value = QStringLiteral("replace");
        q.FileName = QString::fromStdString(stored);
        q.Text = FactsText(inArchive);
        q.Detail = FactsText(onDisk);
        q.Default.Choice = workflow::oaYes;
        const TAnswer a = context.Ask(q);
        return a.Cancelled ? workflow::oaCancel : static_cast<workflow::TOverwriteAnswer>(a.Choice);
    };
    h.AskWriteReadOnly = [&context](const std::string& archive) {
        TQuestion q;
        q.Kind = TQuestionKind::ReadOnlyArchive;
        q.Title = QStringLiteral("Read-only archive");
        q.FileName = QString::fromStdString(archive);
        q.Text = QStringLiteral("The archive %1 is read-only.\nMake it writable and add the files?")
                     .arg(q.FileName);
        const TAnswer a = context.Ask(q);
        return !a.Cancelled && a.Yes;
    };
    report_ = workflow::RunAdd(request_, h);
}

void TAddJob::Finished(bool cancelled) {
    (void)cancelled; // a cancel that came during "Finishing" did not stop the run
    if (OnDone) OnDone(report_);
}
