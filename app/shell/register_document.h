// RegisterDocument: the open register, as far as the shell needs it now.
//
// It holds the register dataset in the program's session and opens a ".ks"
// file through IKSDataset::Load, with its progress going to a ProgressTarget
// (the status bar, or the load progress dialog while a file from the command
// line or a drop is opened). Creating, saving, the login and the load-time
// checks are not here yet; the menu commands that need them say so.
//
// View hints: closing a register sends HINT_REGISTER_CLOSING before the
// dataset is removed; a successful load then sends HINT_REGISTER_LOADED; a
// failed load sends the closing hint only.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>

#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"
#include "shell/progress_target.h"

namespace toolkit {
class PromptService;
class ProgressController;
class ViewHintHub;
}  // namespace toolkit

namespace shell {

class RegisterDocument {
 public:
  RegisterDocument(IKSSession* session, toolkit::ViewHintHub& hub, toolkit::PromptService& prompt,
                   toolkit::ProgressController& progress);
  ~RegisterDocument();
  RegisterDocument(const RegisterDocument&) = delete;
  RegisterDocument& operator=(const RegisterDocument&) = delete;

  // The register dataset (borrowed; valid until the register is closed), or
  // null when none is open.
  IKSDataset* dataset() const { return dataset_.Get(); }
  bool isOpen() const { return dataset_.Get() != nullptr; }
  // The logged-in user's rights; 0 (everything) until users are supported.
  int userRights() const { return rights_; }
  // Set by the login from the users stored in the register.
  void setUserRights(int rights) { rights_ = rights; }
  // Set while a file from the command line or a drop is being opened (its
  // progress goes to the load progress dialog).
  bool loading() const { return loading_; }
  void setLoading(bool loading) { loading_ = loading; }

  // Opens path as the register. The progress goes to target; with
  // abortable set, the abort keys stop the load (the server then answers
  // KS_E_ABORTED and no error message is shown). False on any failure, after
  // the message "Ошибка при загрузке." with the server's text.
  bool loadRegister(const QString& path, ProgressTarget* target, bool abortable);
  // Sends HINT_REGISTER_CLOSING and removes the dataset from the session.
  void closeRegister();

  // The register's source file, or its dataset name when it has none.
  QString title() const;
  // The dataset's name, and the number of cards (records of matrix 1).
  QString datasetName() const;
  // The name the about box shows: the dataset's name, or its file when the
  // dataset has no name.
  QString aboutName() const;
  long cardCount() const;

 private:
  ComPtr<IKSSession> session_;
  toolkit::ViewHintHub& hub_;
  toolkit::PromptService& prompt_;
  toolkit::ProgressController& progress_;
  ComPtr<IKSDataset> dataset_;
  int rights_ = 0;
  bool loading_ = false;
};

// QString and BSTR at the edge of the data server.
QString FromBstr(BSTR b);

}  // namespace shell
