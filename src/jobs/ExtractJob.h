// Runs the extract routine on a worker: its questions become the bridge's questions (the window
// answers them), its progress the bridge's progress, and its report reaches the window at the end.
#pragma once

#include "jobs/EngineJob.h"
#include "workflow/ExtractRoutine.h"

#include <QDateTime>

#include <functional>

// A date of the engine as the windows show it.
QDateTime DateTimeOf(dav::TDateTime value);
// "size bytes, dd.mm.yyyy HH:MM:SS" of a file the overwrite prompt shows.
QString FactsText(const workflow::TFileFacts& facts);

class TExtractJob : public TEngineJob {
  public:
    explicit TExtractJob(workflow::TExtractRequest request) : request_(std::move(request)) {}

    // On the window thread, with the run's report (also after a cancel).
    std::function<void(const workflow::TExtractReport& report)> OnDone;

    QString Name() const override { return QStringLiteral("thExtract"); }
    void Run(TJobContext& context) override;
    void Finished(bool cancelled) override;

  private:
    workflow::TExtractRequest request_;
    workflow::TExtractReport report_; // the worker's until Finished
};
