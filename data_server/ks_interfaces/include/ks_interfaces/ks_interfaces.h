// Everything a client of the data server needs: enumerations, result codes,
// identities, event dispids and the twelve interfaces. The conventions that
// every interface method follows are described in ks_fwd.h.
//
// Threading: single-threaded; every object is used only from the client's UI
// thread.
#pragma once

#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_results.h"

#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_templates.h"
