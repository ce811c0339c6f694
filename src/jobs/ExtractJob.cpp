#include "jobs/ExtractJob.h"

#include "davUnBase.h"

#include <QLocale>

#include <cmath>

QDateTime DateTimeOf(dav::TDateTime value) {
    const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
    const double days = std::floor(value);
    const qint64 ms = std::llround((value - days) * 86400000.0);
    return base.addDays(static_cast<qint64>(days)).addMSecs(ms);
}

QString FactsText(const workflow::TFileFacts& facts) {
    if (!facts.Known) return QStringLiteral("size and date unknown");
    return QStringLiteral("%1 bytes, %2")
        .arg(QLocale().toString(static_cast<qlonglong>(facts.Size)),
             DateTimeOf(facts.Date).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")));
}

void TExtractJob::Run(TJobContext& context) {
    workflow::TExtractHooks h;
    h.Cancelled = [&context] { return context.Cancelled(); };
    std::string lastItem;
    h.Progress = [&](int byFile, int byArchive, const std::string& item) {
        context.Progress(byFile, byArchive);
        if (item != lastItem) {
            lastItem = item;
            context.ProgressItem(QString::fromStdString(item));
        }
    };
    h.AskOverwrite = [&context](const std::string& path, const workflow::TFileFacts& existing,
                                const workflow::TFileFacts& incoming) {
        TQuestion q;
        q.Kind = TQuestionKind::Overwrite;
        q.Title = QStringLiteral("Overwrite?");
        q.FileName = QString::fromStdString(path);
        q.Text = FactsText(existing);
        q.Detail = FactsText(incoming);
        q.Default.Choice = workflow::oaNo;
        const TAnswer a = context.Ask(q);
        return a.Cancelled ? workflow::oaCancel : static_cast<workflow::TOverwriteAnswer>(a.Choice);
    };
    h.AskPassword = [&context](const std::string& entry) -> std::optional<std::string> {
        TQuestion q;
        q.Kind = TQuestionKind::Password;
        q.Title = QStringLiteral("Archive is password protected");
        q.FileName = QString::fromStdString(entry);
        q.Text = QStringLiteral("Enter the password of %1:").arg(q.FileName);
        const TAnswer a = context.Ask(q);
        if (a.Cancelled || !a.Yes) return std::nullopt;
        return a.Value.toStdString();
    };
    h.AskNestedTar = [&context](const std::string& tarName) {
        TQuestion q;
        q.Kind = TQuestionKind::NestedTar;
        q.Title = QStringLiteral("Compressed TAR archive");
        q.FileName = QString::fromStdString(tarName);
        q.Text =
            QStringLiteral("The file holds the TAR archive %1. Extract the files inside it?").arg(q.FileName);
        q.Default.Yes = true;
        const TAnswer a = context.Ask(q);
        return !a.Cancelled && a.Yes;
    };
    // The damaged-directory and volume questions go the bridge's usual way; the routine keeps its own
    // handlers for the rest.
    h.Prepare = [&context](dav::TDecompressClass& x) {
        auto onError = x.OnError;
        auto onProgress = x.OnProgress;
        auto onPassword = x.OnGetPassword;
        context.ForwardEvents(x);
        x.OnError = onError;
        x.OnProgress = onProgress;
        x.OnGetPassword = onPassword;
    };
    report_ = workflow::RunExtractor(request_, h);
    if (context.Cancelled()) report_.Cancelled = true;
}

void TExtractJob::Finished(bool cancelled) {
    if (cancelled) report_.Cancelled = true;
    if (OnDone) OnDone(report_);
}
