// RegisterCommands: the document's commands that work on the whole register,
// without widgets: "Сохранить выборку...", "Деперсонифицированный
// регистр...", "Сохранить текущую карту", the filling of tablet and insulin
// packings from the dictionaries, and the observation-year correction after
// a backup copy. Beside them: the removal of dictionary values no card uses,
// and the recalculation of the current selection with its caption.
//
// Rules that keep the register:
// - A copy (selection, depersonalised register, one card) is never written
//   over the register's own file: that target is refused.
// - The commands that change the register in memory before writing a copy
//   (selection, depersonalised register) first save the register to its own
//   file; a failed or cancelled save stops them before anything changes.
//   Afterwards, whether the copy was written or not, the changed register is
//   dropped without the save question and the register's file is loaded
//   again. When that load fails no register stays open (the file is intact);
//   the changed data never stays in memory under the register's name.
// - The year correction runs only after its backup copy was written; a
//   cancelled or failed backup stops it. The register keeps its own file,
//   saved to it through the register's own save; a register whose file
//   another program has open (read-only) is not corrected.
// - Every copy is written through the register's one door
//   (RegisterDocument::writeFile): a target another program has open is
//   not written, who has it named.
// - Each handler checks the user's rights itself.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <unordered_map>
#include <vector>

#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace shell {

struct AppContext;
class CardEntryDialogs;
class CardEntryServices;
class StatusLine;

// Removes the dictionary values that no card uses from every variable of
// matrix 1 whose code is neither in 2-5 nor in 9-25. S_OK, or the first
// failure of the data server.
HRESULT RemoveUnusedValues(IKSDataset* dataset);

// The packing of each drug name in one matrix of the dictionaries dataset
// (14 tablets, 15 insulins): name code (variable 3) to packing (variable 5,
// its first value). Records are read in order and a later record with the
// same name replaces an earlier one. Throws ks_client::ServerError.
using PackingMap = std::unordered_map<LONG, _variant_t>;
PackingMap ReadPackings(IKSDataset* helpers, LONG matrix);

// Sets the packing of every tablet and insulin entry of every yearly record
// from the dictionaries: the entry's name (variable 3 of matrix 14 or 15) is
// looked up in the packings of the same matrix of `helpers`; an entry whose
// name has none keeps its packing. `step` (may be empty) is called after
// each yearly record. Returns the number of changes written (an entry record
// shared by several yearly records counts once). The result is the same as
// rewriting each entry through its yearly record.
// Throws ks_client::ServerError.
long FillPackings(IKSDataset* dataset, IKSDataset* helpers, const std::function<void()>& step);

// One context of the current combination of matrix 1 (the cards): its code,
// its name and whether it joins the ones before it with AND (else OR).
struct SelectionContext {
  long code = 0;
  QString name;
  bool andJoin = true;
};

// The contexts of the current combination of matrix 1, in their order there
// (the observation period stands behind the selections the user set); none
// without a dataset, the matrix or its contexts.
std::vector<SelectionContext> SelectionContexts(IKSDataset* dataset);

// The caption of the current selection of matrix 1: "Выборка: Вся база
// данных" while the combination holds fewer than two contexts, else
// "Выборка: " and the names of its contexts but the observation period, in
// their order, the second and later ones each preceded by " (И) " or
// " (ИЛИ) " by their join. The period context is left out wherever it stands
// in the combination.
QString SelectionCaption(IKSDataset* dataset);

// Whether a and b name the same file once normalised (absolute, canonical,
// ".ks" appended to a last component without "."); either may not exist yet.
bool SameRegisterFile(const QString& a, const QString& b);

class RegisterCommands {
 public:
  RegisterCommands(AppContext& app, StatusLine* status) : app_(app), status_(status) {}

  // --- Collaborators (set by the main window; tests set their own) --------
  // The current mode (the rights of the card-view commands depend on it).
  std::function<int()> currentMode;
  // The card view (current card, its values, pending edits); null when none.
  std::function<CardEntryServices*()> cardEntry;
  // The card-entry dialogs (the year correction); null when not available.
  std::function<CardEntryDialogs*()> cardDialogs;
  // The register's file or name changed: the frame updates its title.
  std::function<void()> titleChanged;

  // Runs the command `id` (one of the command ids below); false when it was
  // not one of them.
  bool run(int id);

  // "Сохранить выборку...". True when the selection was written.
  bool saveSelection();
  // "Деперсонифицированный регистр...". True when the copy was written.
  bool depersonalize();
  // "Сохранить текущую карту". True when the one-card register was written.
  bool saveCurrentCard();
  // Fills the packings of tablets and insulins from the dictionaries.
  bool fillPacking();
  // "Корректировка года наблюдения...": the backup copy, then the dialog.
  // True when the dialog ran.
  bool correctYears();

  // Recalculates the current selection of matrices 2 and 1 and describes
  // it (any out may be null); false when a recalculation failed (after the
  // message). Needs an open register.
  bool recalcSelection(QString* caption, long* inSelection, long* total);

  // The name of a copy beside the register: the folder of source + prefix
  // + its file name. The prefixes: "Деперсонифицированный - ", and for the
  // backup "Копия от " + today's date (month name, day, year) + " - ".
  static QString CopyPath(const QString& source, const QString& prefix);
  static QString BackupPrefix();

 private:
  bool allowed(int id) const;
  QString sourceFile() const;
  // A copy of `dataset` written to `path` through the register's one door
  // (RegisterDocument::writeFile): true when written; otherwise everything
  // was told, a failure under `heading` (*stopped: the user stopped it).
  bool writeCopy(IKSDataset* dataset, const QString& path, const QString& heading, bool* stopped = nullptr);
  // The register saved to its own file where it has changes or no file; see
  // RegisterDocument::save for `keyAtEnd`.
  bool savedToOwnFile(bool* keyAtEnd);
  bool reloadSource(const QString& source);
  bool refuseOwnFile(const QString& target, const QString& source);
  void showStatus(int code, const QString& text = {});

  AppContext& app_;
  StatusLine* status_;
};

}  // namespace shell
