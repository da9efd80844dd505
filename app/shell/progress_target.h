// The progress target of the shell: where the data server's progress events
// go (through the client library's dataset-events sink, ks_client). Two
// targets exist: the status line of the main window (StatusLine), and the
// load progress dialog while a register from the command line or a drop is
// opened (LoadProgressDialog).
#pragma once

#include "ks_client/dataset_events.h"

namespace shell {

using ProgressTarget = ks_client::ProgressTarget;

}  // namespace shell
