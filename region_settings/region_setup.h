// RegionSetup: the regional settings program without its widgets. Loads the
// country-wide dictionaries dataset, offers the federal subjects,
// settlements and districts of its matrix 1 as three lists, restricts the
// records by contexts built from chosen list items, and reduces the dataset
// to the restricted records and the listed values before saving it as the
// installation's "Helpers.ks".
//
// The dialog (region_setup_dialog.h) is a thin shell over this class; tests
// drive it directly. Messages go through the prompt service; progress to a
// ProgressSink (the dialog's progress window and its own bar).
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <array>
#include <memory>
#include <vector>

#include "com/unknown.h"
#include "ks_client/dataset_events.h"
#include "ks_interfaces/ks_interfaces.h"

namespace toolkit {
class PromptService;
}

namespace brindle {

enum class ListKind { Subjects = 0, Settlements = 1, Districts = 2 };

// The variable of matrix 1 behind each list: 13, 14, 15.
com::LONG VariableOf(ListKind kind);

struct ListItem {
  QString text;
  com::LONG code = 0;
};

// The status text of a data server process code ("Загрузка справочника..."
// for 1 ...); empty for a code without text.
QString ProcessText(com::LONG code);
// Whether a process code closes the progress window (129, 241, 244, 245).
bool ClosesProgress(com::LONG code);

// Where progress goes: the modeless progress window ("window") and the
// dialog's own bar with its text ("bar").
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void windowShow(const QString& text) = 0;
  virtual void windowRange(int count) = 0;
  virtual void windowStep() = 0;
  virtual void windowHide() = 0;
  virtual void barStart(const QString& text, int count) = 0;
  virtual void barStep() = 0;
  virtual void barHide() = 0;
};

class RegionSetup final : private ks_client::ProgressTarget {
 public:
  explicit RegionSetup(toolkit::PromptService& prompt, ProgressSink* progress = nullptr);
  ~RegionSetup() override;
  RegionSetup(const RegionSetup&) = delete;
  RegionSetup& operator=(const RegionSetup&) = delete;

  // Loads the country-wide dataset from `path` and fills the three lists.
  // False (with a message naming the file) when the server cannot be
  // started or the file is missing or damaged; the lists stay empty.
  bool load(const QString& path);
  bool loaded() const { return dataset_ != nullptr; }

  // The items of a list, sorted ascending by text.
  const std::vector<ListItem>& list(ListKind kind) const { return lists_[static_cast<int>(kind)]; }

  // The selection formula for the chosen codes (in list order):
  // "@13{50,77}", "@14{5}|@14{#}", "@15{2,3}|@15{#}".
  static QString RestrictFormula(ListKind kind, const std::vector<com::LONG>& codes);
  // Adds a context of the chosen codes to the current selection (AND with
  // the earlier ones) and refills the lists from the selected records.
  // Nothing without codes or without a dataset. False (with a message)
  // when the server refuses the context.
  bool restrict(ListKind kind, const std::vector<com::LONG>& codes);
  // Drops every restriction and refills the lists from the dictionaries.
  void reset();
  // Records in the current selection of matrix 1.
  com::LONG recordsInCurrent() const;

  // Reduces the dataset to the selected records and the listed values and
  // saves it as `outPath` (a new file beside it renamed over it, so an
  // existing file survives a failure). False (with a message) on failure.
  // The dataset is released afterwards either way.
  bool configure(const QString& outPath);
  // Releases the dataset without saving.
  void close();

 private:
  // ks_client::ProgressTarget: the server's events.
  void ShowStatus(com::LONG processFlag) override;
  void SetRange(com::LONG count) override;
  void Step() override;
  bool AbortRequested() override { return false; }

  void fillFromDictionary(ListKind kind);
  void fillLists();
  void refillLists();
  void reduceDictionary(ListKind kind);
  ComPtr<IKSMatrix> territories() const;
  ComPtr<IKSVariable> variable(com::LONG code) const;
  void fail(const QString& what, HRESULT hr);

  toolkit::PromptService& prompt_;
  ProgressSink* progress_;
  ComPtr<IKSSession> session_;
  ComPtr<IKSDataset> dataset_;
  std::array<std::vector<ListItem>, 3> lists_;
  std::vector<com::LONG> contexts_;  // the restriction contexts added
};

}  // namespace brindle
