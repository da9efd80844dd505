// The driver-specific connection attribute of libdbxodbc.so that lets its
// caller follow, and stop, the long work the driver does inside one call:
// the workbook read back at a workbook connection's first statement (or
// listing), and the workbook written when the connection closes
// (SQLDisconnect).
//
// SQLSetConnectAttr(dbc, DBX_ATTR_PROGRESS, &progress, SQL_IS_POINTER) on an
// open connection: the driver copies the structure (a null value removes
// it) and calls `callback(context)` every few thousand rows or records of
// that work and before every megabyte of the file (the write also before
// the file takes the target's place), on the caller's thread; the callback
// answers nonzero to go on, 0 to stop. A stopped read fails its statement
// with state HY008 (the next call reads again). A stopped write leaves the
// file as it was before the connection opened and is reported as any write
// that failed (SQLDisconnect: state 01002). The callback lasts until the
// connection closes.
//
// Plain C: the link library includes it next to unixODBC's headers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// SQL_DRIVER_CONN_ATTR_BASE (0x4000) + 1.
#define DBX_ATTR_PROGRESS 0x4001

typedef struct DbxProgress {
  int32_t (*callback)(void* context);
  void* context;
} DbxProgress;

#ifdef __cplusplus
}
#endif
