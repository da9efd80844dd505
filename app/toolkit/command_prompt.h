// CommandPrompt: the prompt service as the program's commands reach it.
//
// A question asked while a command runs (ProgressController::busy()) is a
// part of the command, as its steps are: the input that came before it is
// read first, and a stop key among it stops the command without the
// question being shown; a stop key pressed while the question is open closes
// it and stops the command. Either way the answer is the one that closing
// the box gives (No for Yes/No, else Cancel), and the command's next step
// finds the stop, so that what the answer would have started does not run.
// Before a message of a running command the input that came is read as
// well, so that a stop key pressed before it counts for the command (the
// message is shown: it tells what happened). Outside a command everything
// goes to the service as it is.
//
// Single-threaded: UI thread only.
#pragma once

#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace toolkit {

class CommandPrompt final : public ForwardingPrompt {
 public:
  // Both must outlive this object.
  CommandPrompt(PromptService& inner, ProgressController& progress) : ForwardingPrompt(inner), progress_(progress) {}

  void message(const QString& text, MessageKind kind) override;
  Answer ask(const QString& text, Buttons buttons) override;

 private:
  ProgressController& progress_;
};

}  // namespace toolkit
