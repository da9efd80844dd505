// The progress target of the program: where the data server's progress events
// go (through the client library's dataset-events sink, ks_client). Two
// targets exist: the status line of the main window (StatusLine), and the
// load progress dialog while a register from the command line or a drop is
// opened (LoadProgressDialog).
#pragma once

#include <optional>

#include "ks_client/dataset_events.h"
#include "ks_client/errors.h"

namespace shell {

using ProgressTarget = ks_client::ProgressTarget;

// The data server's progress events of one dataset sent to a target for the
// lifetime of this object (one call); a sink that cannot be advised only
// costs the progress display.
class DatasetProgressScope {
 public:
  DatasetProgressScope(IKSDataset* dataset, ProgressTarget* target) {
    if (!dataset || !target) return;
    try {
      events_.emplace(dataset, target);
    } catch (const ks_client::ServerError&) {
    }
  }

 private:
  std::optional<ks_client::DatasetEventsConnection> events_;
};

}  // namespace shell
