// Runs the add routine on a worker: replace questions go to the window, progress to the bridge,
// "finishing" to the progress window (its Cancel goes dim), the report to the window at the end.
#pragma once

#include "jobs/EngineJob.h"
#include "workflow/AddRoutine.h"

#include <functional>

class TAddJob : public TEngineJob {
  public:
    explicit TAddJob(workflow::TAddRequest request) : request_(std::move(request)) {}

    // Both on the window thread.
    std::function<void()> OnFinishing;
    std::function<void(const workflow::TAddReport& report)> OnDone;

    QString Name() const override { return QStringLiteral("thCompress"); }
    void Run(TJobContext& context) override;
    void Finished(bool cancelled) override;

  private:
    workflow::TAddRequest request_;
    workflow::TAddReport report_;
};
