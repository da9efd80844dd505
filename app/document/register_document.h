// RegisterDocument: the open register and the file commands on it.
//
// It owns the register dataset of the program's session and the dictionaries
// dataset "Helpers.ks", and implements New, Open, Save, Save As, the file
// prompt and the save question before the register is replaced or the window
// closes. One load routine (loadRegister) serves Open, a file named on the
// command line and a file dropped on the window; only the progress target
// differs. Loading reads the register's users and runs the login, then the
// structure upgrade, the load-time fix-ups and the observation period. The
// load and the login themselves (loadWithLogin) also serve the other
// register of a merge, which is loaded beside the open one.
//
// Rules that keep the user's data:
// - A load goes into a new dataset; the previous register is replaced only
//   when the new one has loaded and its login succeeded. A failed or
//   cancelled load leaves the previous register open and unchanged.
// - A register open here is this program's: a mark beside its file names
//   the user, the computer and the time (files::OwnerMark). A register whose
//   file another program has open is opened for reading only, when the user
//   wants it: its file is not written ("Сохранить" asks for another file),
//   and nothing is written beside it (the duplicate check's log goes to the
//   program's private folder). A mark that cannot be made or judged is
//   told with its reason, and the user opens the register for reading
//   only, for writing, or not at all.
// - Every write of a register file, the register's own and the copies the
//   commands write (writeFile), goes through one door: a file another
//   program has open is not written (who has it is named); a file whose
//   mark cannot be judged is written only when the user says so; a file
//   that another program changed since this one loaded or saved it (the
//   data server's KS_E_FILE_CHANGED) is replaced only when the user says
//   so. A save refused or declined says "Регистр не сохранен", keeps the
//   register modified and offers "Сохранить как".
// - Closing (and replacing) goes on only when the requested save succeeded;
//   a failed or cancelled save keeps the register open and modified.
// - Changes of the users are the document's own modification (the data
//   server does not count property changes as one); the save question and
//   the autosave ask isModified(), which joins both.
//
// View hints: replacing or closing a register sends HINT_REGISTER_CLOSING
// before the dataset is removed; a successful load or New then sends
// HINT_REGISTER_LOADED.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "com/unknown.h"
#include "document/observation_period.h"
#include "document/users.h"
#include "files/owner_mark.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"
#include "server_link/progress_target.h"

namespace shell {

struct AppContext;
struct WriteFacts;
enum class WriteBlock;
class CardNumbering;
class ImportExportServices;
class StatusLine;

// One load of a register file into a new dataset of the session and the
// login of its users (RegisterDocument::loadWithLogin).
struct RegisterLoad {
  // The register's file, and the name of the new dataset in the session
  // (empty: the file's path).
  QString path;
  QString datasetName;
  // Where the data server's progress events go (may be null). With
  // abortable set the abort keys stop the load, and no error is shown then.
  ProgressTarget* target = nullptr;
  bool abortable = false;
  // The status line a failure is reported to: its progress hidden, its
  // status "aborted" or cleared (may be null).
  StatusLine* status = nullptr;
  // The file becomes the open register: a ".ksd" file is converted through
  // the import library and the boot size of the loaded file becomes the
  // setting "BootSize". Otherwise (the other register of a merge) the data
  // server loads the file as it is and the settings stay.
  bool asOpenRegister = true;
  // Asks for the login name and password; nullopt when the user cancels.
  // Unset: the login dialog.
  std::function<std::optional<Credentials>()> askCredentials;
};

// A register loaded and logged in.
struct LoadedRegister {
  ComPtr<IKSDataset> dataset;  // in the session; the caller adopts or removes it
  std::vector<UserAccount> users;
  int rights = 0;          // the logged-in user's rights; 0 without users
  QString userName;        // the name logged in with; empty without users
  bool converted = false;  // filled from a ".ksd" file
};

// What a write of a register file is (RegisterDocument::writeFile).
enum class FileWrite {
  // The register's own file ("Сохранить", the save question, a command's
  // save of the register to its file).
  Save,
  // The register to a file of the user's choice: it becomes the register's
  // file ("Сохранить как", the first save).
  SaveAs,
  // The register's own file, asking nothing.
  Autosave,
  // A copy written by a command under a name of its own (a selection, a
  // depersonalised register, one card, the backup before the year
  // correction); the register's mark stays where it is.
  Copy,
};

class RegisterDocument {
 public:
  explicit RegisterDocument(AppContext& app);
  ~RegisterDocument();
  RegisterDocument(const RegisterDocument&) = delete;
  RegisterDocument& operator=(const RegisterDocument&) = delete;

  // --- Collaborators (set by the main window; all may stay unset) ---------
  // The status bar's operations (progress of saves and of New).
  void setStatusLine(StatusLine* status) { status_ = status; }
  // The import/export library (".ksd" conversion); without it a ".ksd" file
  // is answered with "not available".
  void setImportExport(ImportExportServices* services) { importExport_ = services; }
  StatusLine* statusLine() const { return status_; }
  ImportExportServices* importExport() const { return importExport_; }
  // Asks for the login name and password; nullopt when the user cancels.
  // Unset: the login dialog.
  std::function<std::optional<Credentials>()> askCredentials;
  // Called before every save (the card view stores its pending edits).
  std::function<void()> beforeSave;
  // Set by a view that keeps a state of its own in the register while it is
  // shown (the report year of the standard reports form): before the
  // document asks whether the register changed, and around a save, it has
  // the view give the register's own state back, and afterwards lets it
  // take its state again; so neither the save question nor the file sees
  // what only the view changed. Both must do nothing when called again.
  std::function<void()> giveBackViewState;
  std::function<void()> retakeViewState;
  // The same, around the save question, for the period contexts: while the
  // period is the one the register was loaded (or last saved) with, they
  // are given back as its file holds them, so that neither a mode merely
  // opened (the card entry's formula of matrix 1 also selects the cards
  // without yearly records) nor a period the open computed because none was
  // stored is a change the question sees; after a change of the period,
  // the form of the formula the file holds is given back. A save writes the
  // contexts of the mode shown.
  void giveBackPeriodForm();
  void retakePeriodForm();
  // Whether the card entry is the current mode (the period formula of
  // matrix 1 depends on it).
  std::function<bool()> cardEntryCurrent;
  // Whether a working mode (or the HTML view) is shown; unset or false: the
  // start view.
  std::function<bool()> modeShown;
  // The observation period changed: the frame refreshes its pane.
  std::function<void()> periodChanged;

  // --- The register -------------------------------------------------------
  // The register dataset (borrowed; valid until the register is closed), or
  // null when none is open.
  IKSDataset* dataset() const { return dataset_.Get(); }
  // While a ".ksd" file is converted: the new dataset the conversion fills
  // (the register in dataset() is still the previous one); else null.
  IKSDataset* convertingDataset() const { return converting_; }
  IKSDataset* helpers() const { return helpers_.Get(); }
  bool isOpen() const { return dataset_.Get() != nullptr; }
  // Whether the register has been saved to (or loaded from) a file.
  bool hasFile() const;

  // The logged-in user's rights; 0 (everything) for a register without users.
  int userRights() const { return rights_; }
  void setUserRights(int rights) { rights_ = rights; }
  const std::vector<UserAccount>& users() const { return users_; }
  // Replaces the user list (the users dialog's "Запомнить"): the register's
  // properties are rewritten and the document counts as modified.
  void setUsers(std::vector<UserAccount> users);

  // Set while a file from the command line or a drop is being opened (its
  // progress goes to the load progress dialog).
  bool loading() const { return loading_; }
  void setLoading(bool loading) { loading_ = loading; }
  // A copy of the register is being written under another name: the file
  // prompt opens without the default folder, Save As proposes the dataset's
  // name and the next load does not ask to save.
  bool noDefaultFolder() const { return noDefaultFolder_; }
  void setNoDefaultFolder(bool on) { noDefaultFolder_ = on; }
  // The repair passes of the structure upgrade run at the next load.
  bool repairOnLoad = false;

  // Whether the register holds changes not yet saved: the data server's
  // answer or a change of the users.
  bool isModified() const;
  // What the save question, the autosave and the exit go by: isModified()
  // with the register's own state given back for the question (the state a
  // view keeps in the register while shown, the period's form of the mode
  // shown), so that a mode merely opened is no change.
  bool hasChangesToSave();

  // --- The register's file and other programs ----------------------------
  // The register is open for reading only: another program had its file
  // open, or its mark could not be judged and the user chose so. Its file
  // is never written ("Сохранить" offers another file); a file of its own
  // chosen with "Сохранить как" ends the state.
  bool readOnly() const { return readOnly_; }
  // True, after telling the user why, when a command's copy may not be
  // written to `path` (write_decision.h: another program has the file, the
  // folder lets only its owner replace it, it is the file of a register
  // open for reading only). A command asks this before it changes
  // anything; the write itself decides again (writeFile).
  bool refuseCopyTarget(const QString& path);
  // Why the register's own file may not be written now (the same
  // decision), as a sentence; empty when it may.
  QString ownFileRefusal();

  // The one door of every write of a register file. Writes `dataset` (the
  // register when null) to `path` as `kind` says, after the file's owner
  // and before its version are asked (see the rules above), with the
  // dataset's progress on the status line, stopped by the abort keys.
  // `rename` gives the dataset the name `path` just before the save (and
  // back after a failure). True when the file was written (one that the
  // system did not confirm on the disk is told). Otherwise everything was
  // told (a refusal, a failure under `failureHeading`, the stop) and the
  // result is false; *stopped (when given) tells whether the user stopped
  // it. With `keyAtEnd`, see save().
  struct WriteOptions {
    IKSDataset* dataset = nullptr;
    bool rename = false;
    QString failureHeading = QStringLiteral("Ошибка при сохранении.");
    bool* keyAtEnd = nullptr;
    bool* stopped = nullptr;
  };
  bool writeFile(const QString& path, FileWrite kind, const WriteOptions& options);

  // --- Commands -----------------------------------------------------------
  // "Новый": a new standard register (after the save question).
  bool newRegister();
  // "Открыть...": the file prompt, then loadRegister with target.
  bool openWithPrompt(ProgressTarget* target, bool abortable);
  // Opens path as the register (".ksd" by its suffix through the import
  // library). The progress of the load goes to target; with abortable set
  // the abort keys stop it (then no error message is shown). False on any
  // failure, after a message; the previous register then stays open.
  bool loadRegister(const QString& path, ProgressTarget* target, bool abortable);
  // The load and the login behind loadRegister and the merge: loads the file
  // into a new dataset of the session, reads its users and, when it has
  // any, runs the login. On failure: the message ("Ошибка при загрузке."
  // with the server's text unless aborted, or the login's refusal), the new
  // dataset removed from the session, the status line told, and nullopt.
  // The open register is not touched.
  std::optional<LoadedRegister> loadWithLogin(const RegisterLoad& load);
  // "Сохранить": true when the register was written (never saved before: the
  // file prompt first). "Сохранить как...": always the prompt.
  // With `keyAtEnd`, a save that is the first part of a longer command also
  // reads the input that came while it ended: *keyAtEnd tells whether the
  // abort keys were pressed during the save but too late to stop it (the
  // register is saved; the command stops there).
  bool save(bool* keyAtEnd = nullptr);
  bool saveAs();
  // The autosave: the register saved to its own file without a question; a
  // register without a file or opened for reading only is not saved, and a
  // file another program changed is not replaced (told once).
  bool autosave();
  // The save question: true when the register may be closed or replaced.
  // Yes saves and goes on only when the save succeeded.
  bool canClose();
  // Sends HINT_REGISTER_CLOSING and removes the dataset from the session.
  void closeRegister();

  // The file prompt. kind 0 opens a register, 1 saves one, 2 exports to
  // MS Access, 3 opens a report. proposed is the name proposed; the result
  // is the chosen path with its suffix, or empty when cancelled.
  QString promptFileName(const QString& proposed, int kind, bool open);
  // The proposal of the first save: "DefFolder" + the dataset's name +
  // ".ks", counting 1, 2, ... while such a file exists.
  QString firstSaveProposal() const;

  // Loads "Helpers.ks" from the data folder, else from beside the program;
  // a message when neither loads (the program goes on without it).
  bool loadHelpers(const QString& dataFolder, const QString& programFolder);

  // --- Observation period -------------------------------------------------
  // Computes the period of the open register (restored or from the data)
  // and, with recalculate, redefines the period contexts. A period computed
  // from the data reads every yearly record: `progress` (may be null; a
  // command's own bar) steps through them.
  void calcObservationPeriod(bool recalculate, ProgressTarget* progress = nullptr);
  // Redefines context 1 of matrices 2 and 1 for the current period; false
  // (after the message) when the server refused a change. With announce,
  // when a context changed, the status line reads "ready" and the views get
  // HINT_PERIOD_CHANGED.
  bool recalcPeriodContexts(bool otherModes, bool announce = true);

  // --- Demographic tables -------------------------------------------------
  // The record of matrix 100 (from 1) whose population the per-100,000 rates
  // divide by: the table in use. A new, loaded or closed register starts
  // again with table 1, which every register has; the demography form moves
  // it when it sets another table or removes a table before it.
  int populationRecord() const { return populationRecord_; }
  void setPopulationRecord(int record) { populationRecord_ = record; }

  // Registration numbers and the duplicate check (card_numbering.h).
  CardNumbering& numbering();
  // The duplicate check's log: beside the register's file (or where a
  // register without a file is saved by default); in a read-only program
  // in the program's private folder, removed with the register (nothing is
  // written beside a register another program has). Empty when that folder
  // cannot be made.
  QString duplicateLogPath();
  // The mode of the log beside the register's file: the register's own
  // read and write bits (whoever may write a register in a shared folder
  // may write its log). None in a read-only program or without a file.
  std::optional<unsigned> duplicateLogMode() const;

  // The register's source file, or its dataset name when it has none.
  QString title() const;
  // The dataset's name, and the number of cards (records of matrix 1).
  QString datasetName() const;
  // The name the about box shows: the dataset's name, or its file when the
  // dataset has no name.
  QString aboutName() const;
  long cardCount() const;

 private:
  // The period form the register was loaded or last saved with (true: the
  // card entry's); unknown without a period context.
  std::optional<bool> savedCardForm_;
  // The period contexts as the register's file holds them (loaded, or last
  // saved) and the period in effect then; none where the open changed a
  // stored period.
  std::optional<PeriodContexts> filedPeriod_;
  Period filedFor_;
  bool periodFormGivenBack_ = false;
  // The period contexts in the form of the card entry or of the other modes,
  // without progress (no input is read meanwhile) and without a word.
  void setPeriodForm(bool otherModes);
  // The mark of the file about to be opened: true with *mark claimed, or
  // with *readOnly set when another program has the file (*heldBy: who) or
  // its mark cannot be judged, and the user opens it for reading only, or
  // without a mark when the user opens it for writing all the same
  // (*unchecked set); false when the user does not open it.
  bool claimForOpen(const QString& path, files::OwnerMark* mark, bool* readOnly, bool* unchecked,
                    std::optional<files::OwnerInfo>* heldBy);
  // The facts of a write of `path` as `kind` (write_decision.h). With
  // `claimed`, the mark of a target that is not yet this program's is
  // claimed for the write; without it the mark is only looked at. *holder
  // receives who has the file (or what a mark there says), *markError why
  // a mark could not be made or judged.
  WriteFacts writeFacts(const QString& path, FileWrite kind, files::OwnerMark* claimed, files::OwnerInfo* holder,
                        int* markError);
  // The sentence that says why a write of `path` is not done (`block`).
  QString blockedText(const QString& path, FileWrite kind, WriteBlock block, const files::OwnerInfo& holder) const;
  // The register's own file, its links followed and its name canonical;
  // empty when it has none.
  std::string registerFile() const;
  // The status line's word on a register that was not saved.
  void tellNotSaved();

  // This program as the owner of a file: the user logged in, else the
  // system account.
  files::OwnerInfo owner() const;
  void showStatus(int code);
  void adopt(ComPtr<IKSDataset> dataset, std::vector<UserAccount> users, int rights);
  // `fixupsDone` is called once the load's fix-ups have run.
  void afterLoad(bool converted, ProgressTarget* target, const std::function<void()>& fixupsDone);
  // Sets the application's period from the register (restored or computed)
  // and today's fill date; true (after the warning) when the data reach past
  // the current year, so that the period was cut. A period computed from
  // the data steps `progress` (may be null).
  bool computeObservationPeriod(ProgressTarget* progress = nullptr);
  void removeFromSession(IKSDataset* dataset);

  AppContext& app_;
  StatusLine* status_ = nullptr;
  ImportExportServices* importExport_ = nullptr;
  ComPtr<IKSDataset> dataset_;
  ComPtr<IKSDataset> helpers_;
  IKSDataset* converting_ = nullptr;
  std::vector<UserAccount> users_;
  int rights_ = 0;
  bool usersModified_ = false;
  bool loading_ = false;
  bool noDefaultFolder_ = false;
  // The mark of the register's file while this program has it.
  files::OwnerMark mark_;
  bool readOnly_ = false;
  // The register's file, canonical, whose mark could not be made or judged
  // and which the user chose to write all the same; empty when none.
  std::string uncheckedFile_;
  // Read-only because another program had the file at the open: who (else
  // the user chose so, its mark not judged).
  std::optional<files::OwnerInfo> readOnlyHolder_;
  // The private folder of a read-only program's duplicate log; empty until
  // one is written.
  QString privateLogs_;
  QString userName_;
  // The autosave told that the file changed on disk (once a file version).
  bool changedTold_ = false;
  int populationRecord_ = 1;
  std::unique_ptr<CardNumbering> numbering_;
};

// QString and BSTR at the edge of the data server.
QString FromBstr(BSTR b);
_bstr_t ToBstr(const QString& s);

// The file a dataset was loaded from or saved to (empty when none), and its
// name; empty when the server cannot say.
QString SourceFileName(IKSDataset* dataset);
QString DatasetName(IKSDataset* dataset);

// Whether path names a previous-version register (suffix ".ksd", any case).
bool IsKsdPath(const QString& path);

// "пользователем … на компьютере … с …" of a file's owner.
QString OwnerText(const files::OwnerInfo& owner);

// The message of a save of `dataset` to `path` that failed with hr: the
// heading, the file and why (the server's text, with the system's words for
// a fault the disk reported).
QString SaveFailureText(IKSDataset* dataset, const QString& path, HRESULT hr,
                        const QString& heading = QStringLiteral("Ошибка при сохранении."));
// The message of a save of `dataset` to `path` that is done but that the
// system did not confirm safe on the disk (KS_S_NOT_CONFIRMED).
QString NotConfirmedText(IKSDataset* dataset, const QString& path);

}  // namespace shell
