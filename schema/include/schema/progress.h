// ProgressSink: where the schema build reports its progress. The main frame's
// status bar implements it in the application; tests count the steps.
//
// Single-threaded: called on the caller's thread, synchronously, in the order
// Status, SetRange, then Step once per step. A sink may pump paint events in
// Step; it may not re-enter the schema routine.
#pragma once

namespace schema {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Shows a status code of the main program (RegisterCodes::STATUS_CREATING
  // while a register is built), without a text of its own.
  virtual void Status(int statusCode) = 0;
  // Starts a progress range low..high with the position at low.
  virtual void SetRange(int low, int high) = 0;
  // Advances the position by one.
  virtual void Step() = 0;
};

}  // namespace schema
