/*
 * Keeps the population tables of the open register, where each table is a record of the population
 * matrix and may be tied to a selection of cards by the selection's code. Two record numbers,
 * counted from 1, run through the code: current_ is the table on display and inUse_ the one
 * calculations take, which is also stored in the document. load fills the rows from the matrix's
 * variables, showTable reads one record into their texts, and the editing methods write to the
 * matrix and then call showTable again. Both numbers must follow whenever a record is removed, and
 * other views learn of changes through hints.
 */
#include "analysis/demography_controller.h"

#include <charconv>

#include "analysis/population.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"

namespace analysis {

namespace {

// The most rows load takes from the matrix; the variable holding the selection code is not
// counted, as it gets no row.
constexpr int kRows = 70;

// The BSTR returned by GetName belongs to the caller, so it is freed once its text is in the
// QString.
QString NameOf(IKSVariable* variable) {
  BSTR name = nullptr;
  variable->GetName(&name);
  QString text = shell::FromBstr(name);
  SysFreeString(name);
  return text;
}

long CodeOf(IKSVariable* variable) {
  com::LONG code = 0;
  variable->GetCode(&code);
  return code;
}

}  // namespace

// Turns ticked value rows into a selection formula and its readable description. Neighbouring rows
// with the same parent form one condition: values 1 and 3 of variable 5 and value 2 of variable 7
// give "@5{1,3} & @7{2}". The rows of one indicator must therefore be adjacent in checked, or they
// become two conditions joined by "&". Rows without a parent variable are skipped, and if nothing
// remains the formula is empty, which addTable tests for.
PopulationSelection BuildPopulationSelection(const indicators::IndicatorTree& tree, const std::vector<int>& checked) {
  PopulationSelection result;
  std::size_t i = 0;
  while (i < checked.size()) {
    const int indicatorRow = tree.row(checked[i]).parent;
    IKSVariable* variable = indicatorRow >= 0 ? tree.item(indicatorRow).variable() : nullptr;
    std::size_t end = i;
    while (end < checked.size() && tree.row(checked[end]).parent == indicatorRow) ++end;
    if (variable) {
      QString formula = QStringLiteral("@%1{").arg(CodeOf(variable));
      QStringList values;
      QStringList codes;
      for (std::size_t k = i; k < end; ++k) {
        const int code = tree.item(checked[k]).code();
        codes << QString::number(code);
        _variant_t value;
        // The row's own text stands in when the value cannot be read or converted, so each code in
        // the formula keeps a matching entry in the description.
        QString text = tree.row(checked[k]).text;
        if (SUCCEEDED(variable->GetValue(code, &value))) {
          try {
            text = indicators::ValueText(value);
          } catch (const _com_error&) {
          }
        }
        values << text;
      }
      formula += codes.join(',') + '}';
      if (!result.formula.isEmpty()) {
        result.formula += " & ";
        result.description += QString::fromUtf8(" И ");
      }
      result.formula += formula;
      result.description += NameOf(variable) + '(' + values.join(QString::fromUtf8(" или ")) + ')';
    }
    // Advances past skipped groups too. end is at least i + 1, because the first row matches its
    // own parent, so the loop ends.
    i = end;
  }
  return result;
}

// Writes up to 13 significant digits independently of the locale, then turns the point into a
// comma: 1234.5 gives "1234,5", and 0.1 + 0.2 gives "0,3" without the binary remainder. From 1e13
// on the general format switches to an exponent.
QString FormatFigure(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
  if (ec != std::errc()) return {};
  QString text = QString::fromLatin1(buffer, static_cast<int>(end - buffer));
  text.replace('.', ',');
  return text;
}

DemographyController::DemographyController(shell::AppContext& app) : app_(app) {}

DemographyController::~DemographyController() = default;

IKSDataset* DemographyController::dataset() const { return app_.document ? app_.document->dataset() : nullptr; }

// Gets the manager of selections through the patients matrix. The result is null without a
// register or that matrix, so callers test it.
ComPtr<IKSContextManager> DemographyController::contextManager() const {
  ComPtr<IKSContextManager> manager;
  IKSDataset* ds = dataset();
  if (!ds) return manager;
  ComPtr<IKSMatrix> cards;
  if (ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put()) == S_OK && cards)
    cards->GetContextManager(manager.Put());
  return manager;
}

// The code of the selection a table belongs to. An empty value, a failed read and a value that
// does not convert to an integer all give 0, which callers treat as "no selection".
long DemographyController::selectionOf(int table) const {
  if (!matrix_) return 0;
  ComPtr<IKSVariable> variable;
  if (matrix_->GetVariable(RegisterCodes::POP_CONTEXT_CODE, variable.Put()) != S_OK || !variable) return 0;
  _variant_t value;
  if (FAILED(variable->GetData(table, &value)) || value.vt == VT_EMPTY) return 0;
  _variant_t number;
  if (FAILED(VariantChangeType(&number, &value, 0, VT_I4))) return 0;
  return number.lVal;
}

// Sorts rows by variable code. Band totals come at every third code in two ranges: 8, 11, 14, 17,
// 20 and 29, 32 up to 68. Code 14 qualifies because (14 - 8) % 3 is 0, while 15 is plain. Codes 23
// and 26 lie between the ranges and are group totals.
DemographyController::RowKind DemographyController::KindOfRow(int code) {
  if (code == 2 || code == 5 || code == 23 || code == 26) return ROW_GROUP_TOTAL;
  if ((code >= 8 && code <= 20 && (code - 8) % 3 == 0) || (code >= 29 && code <= 68 && (code - 29) % 3 == 0))
    return ROW_BAND_TOTAL;
  return ROW_PLAIN;
}

int DemographyController::tableCount() const {
  com::LONG n = 0;
  if (matrix_) matrix_->GetRecordsCount(&n);
  return n;
}

QString DemographyController::countCaption() const {
  if (!matrix_) return {};
  return QString::fromUtf8("Количество таблиц: %1").arg(tableCount());
}

void DemographyController::notify() {
  if (changed) changed();
}

void DemographyController::send(unsigned hint) { app_.hub.send(hint, sender_); }

// Resets both table numbers to 1, not 0, so that against an empty or absent matrix they exceed
// tableCount and the editing methods return early.
void DemographyController::clear() {
  matrix_ = nullptr;
  rows_.clear();
  current_ = inUse_ = 1;
}

void DemographyController::load() {
  clear();
  IKSDataset* ds = dataset();
  if (!ds || ds->GetMatrix(RegisterCodes::MATRIX_POPULATION, matrix_.Put()) != S_OK || !matrix_) {
    matrix_ = nullptr;
    notify();
    return;
  }
  ComPtr<IKSVariable> variable;
  HRESULT hr = matrix_->GetFirstVariable(variable.Put());
  while (hr == S_OK && variable && static_cast<int>(rows_.size()) < kRows) {
    const long code = CodeOf(variable.Get());
    // The selection code links the table to its selection and is handled through selectionOf, so
    // it is not offered as an editable row.
    if (code != RegisterCodes::POP_CONTEXT_CODE) rows_.push_back({static_cast<int>(code), NameOf(variable.Get()), variable, {}});
    variable = nullptr;
    hr = matrix_->GetNextVariable(variable.Put());
  }
  inUse_ = current_ = app_.document->populationRecord();
  showTable(current_);
}

// Clamps the number from above first and from below second, so with no tables any n ends as 1 and
// current_ is never less than 1. A cell that cannot be read becomes blank instead of keeping the
// previous table's text. Ends with notify, so callers need no redraw of their own.
void DemographyController::showTable(int n) {
  const int count = tableCount();
  if (n > count) n = count;
  if (n < 1) n = 1;
  current_ = n;
  for (Row& row : rows_) {
    _variant_t value;
    if (FAILED(row.variable->GetData(n, &value))) {
      row.text.clear();
      continue;
    }
    switch (value.vt) {
      case VT_EMPTY:
        row.text.clear();
        break;
      case VT_BSTR:
        row.text = shell::FromBstr(value.bstrVal);
        break;
      case VT_R8:
        row.text = FormatFigure(value.dblVal);
        break;
      default:
        try {
          row.text = indicators::ValueText(value);
        } catch (const _com_error&) {
          row.text.clear();
        }
    }
  }
  notify();
}

void DemographyController::previousTable() {
  if (current_ > 1) showTable(current_ - 1);
}

void DemographyController::nextTable() {
  if (current_ < tableCount()) showTable(current_ + 1);
}

// Asks for a selection, finds or creates it in the manager, and adds a record tied to it. An
// existing selection with this formula is reused; if it already carries the demographic flag, no
// second table is made and the user is told the number of the one found.
void DemographyController::addTable() {
  if (!matrix_) return;
  std::optional<PopulationSelection> selection = askSelection ? askSelection() : std::nullopt;
  if (!selection) return;
  if (selection->formula.isEmpty()) {
    app_.prompt.message(QString::fromUtf8("Выборка не задана."));
    return;
  }
  ComPtr<IKSContextManager> manager = contextManager();
  if (!manager) return;
  const _bstr_t formula = shell::ToBstr(selection->formula);
  const _bstr_t description = shell::ToBstr(selection->description);
  com::LONG code = 0;
  manager->HaveContext(formula.GetBSTR(), &code);
  if (code < 1) {
    code = 0;
    com::LONG records = 0;
    const HRESULT hr = manager->AddContext(&code, description.GetBSTR(), formula.GetBSTR(), &records);
    if (hr != S_OK) {
      app_.prompt.message(QString::fromUtf8("Ошибка при создании выборки. ") + shell::GetServerErrorText(hr),
                          toolkit::MessageKind::Error);
      // A failed AddContext may still have set a code; that selection is removed so that no
      // half-made one stays behind.
      if (code > 0) manager->RemoveContext(code);
      return;
    }
    manager->SetContextFlags(code, kDemographicSelectionFlag);
    manager->SetContextComment(code, description.GetBSTR());
  } else {
    com::LONG flags = 0;
    manager->GetContext(code, nullptr, nullptr, &flags, nullptr);
    if (flags & kDemographicSelectionFlag) {
      const int count = tableCount();
      for (int i = 1; i <= count; ++i) {
        if (selectionOf(i) == code) {
          app_.prompt.message(
              QString::fromUtf8("На заданную выборку уже есть демографические данные под номером %1.").arg(i));
          break;
        }
      }
      return;
    }
    manager->SetContextFlags(code, kDemographicSelectionFlag);
  }
  matrix_->AddNewRecord();
  // The new record is addressed as the last one, so the count has to be taken after AddNewRecord.
  const int n = tableCount();
  ComPtr<IKSVariable> link, name;
  if (matrix_->GetVariable(RegisterCodes::POP_CONTEXT_CODE, link.Put()) == S_OK && link)
    link->SetData(n, _variant_t(code));
  if (matrix_->GetVariable(RegisterCodes::POP_NAME, name.Put()) == S_OK && name)
    name->SetData(n, _variant_t(description));
  // Must precede setForCalculations below, which acts on current_.
  showTable(n);
  com::LONG inCurrent = 0;
  // If the selection is already part of the current combination, its table is put in use at once,
  // so that the figures and the cards match.
  manager->IsContextInCurrent(code, &inCurrent);
  if (inCurrent) setForCalculations();
  send(shell::HINT_POPULATION_SELECTION);
}

// Puts the displayed table in use and swaps the selections to match: the previous table's
// selection leaves the current combination and the new one joins it with AND. Table 1 is not
// looked up as a previous table, and a table without a selection adds nothing. A failed data check
// only shows its message; the table stays in use.
void DemographyController::setForCalculations() {
  if (!matrix_) return;
  if (ComPtr<IKSContextManager> manager = contextManager()) {
    if (inUse_ > 1 && inUse_ != current_) {
      if (const long previous = selectionOf(inUse_); previous != 0) manager->RemoveContextFromCurrent(previous, nullptr);
    }
    if (const long code = selectionOf(current_); code > 0)
      manager->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr);
  }
  inUse_ = current_;
  app_.document->setPopulationRecord(current_);
  notify();
  QString question;
  if (!CheckPopulationData(*app_.document, current_, &question)) app_.prompt.message(question);
  send(shell::HINT_POPULATION_TABLE);
}

// Renumbers after a record was removed, since the later ones move down by one. With table 3
// removed, current_ 5 becomes 4 and inUse_ 2 stays. A number equal to the removed one is not
// changed, so callers move it away beforehand.
void DemographyController::recordRemoved(int table) {
  if (current_ > table) --current_;
  if (inUse_ > table) --inUse_;
  if (app_.document->populationRecord() > table) app_.document->setPopulationRecord(app_.document->populationRecord() - 1);
}

// Deletes the displayed table, except table 1. Both numbers leave the record first: if it is in
// use, table 1 takes over in calculations, otherwise the table before it is shown. The selection
// itself is kept and only loses its place in the current combination and its demographic flag.
void DemographyController::deleteTable() {
  if (!matrix_ || current_ <= 1 || current_ > tableCount()) return;
  const int deleted = current_;
  // Read before the removal, because afterwards this number belongs to the next table.
  const long code = selectionOf(deleted);
  if (deleted == inUse_) {
    showTable(1);
    setForCalculations();
  } else {
    showTable(deleted - 1);
  }
  matrix_->RemoveRecord(deleted);
  recordRemoved(deleted);
  if (code != 0) {
    if (ComPtr<IKSContextManager> manager = contextManager()) {
      manager->RemoveContextFromCurrent(code, nullptr);
      manager->ResetContextFlags(code, kDemographicSelectionFlag);
    }
    send(shell::HINT_POPULATION_SELECTION);
  }
  showTable(current_);
}

// Writes the name to the record and also to the selection tied to it. Both are needed, since
// dropTablesOfDeletedSelections later copies the selection's name back into the record.
void DemographyController::renameTable(const QString& name) {
  if (!matrix_ || current_ > tableCount()) return;
  ComPtr<IKSVariable> variable;
  if (matrix_->GetVariable(RegisterCodes::POP_NAME, variable.Put()) == S_OK && variable)
    variable->SetData(current_, _variant_t(shell::ToBstr(name)));
  if (const long code = selectionOf(current_); code != 0) {
    if (ComPtr<IKSContextManager> manager = contextManager())
      manager->ChangeContext(code, shell::ToBstr(name).GetBSTR(), nullptr, nullptr);
    send(shell::HINT_POPULATION_SELECTION);
  }
  showTable(current_);
}

// Takes a row number counted from 1. Unchanged text succeeds without a write, an empty name is
// refused, and an empty figure is stored as an empty value. The test against tableCount also
// covers an absent matrix, as current_ is at least 1.
bool DemographyController::editValue(int row, const QString& text) {
  if (row < 1 || row > rowCount() || current_ > tableCount()) return false;
  Row& r = rows_[row - 1];
  const QString typed = text.trimmed();
  if (typed == r.text) return true;
  if (r.code == RegisterCodes::POP_NAME) {
    if (typed.isEmpty()) return false;
    renameTable(typed);
    return true;
  }
  // The program writes numbers with a decimal comma; a point is taken too.
  QString stored = typed;
  stored.replace('.', ',');
  const HRESULT hr = stored.isEmpty() ? r.variable->SetData(current_, _variant_t())
                                      : r.variable->SetData(current_, _variant_t(shell::ToBstr(stored)));
  if (hr != S_OK) {
    app_.prompt.message(QString::fromUtf8("Ошибка при вводе данных."), toolkit::MessageKind::Error);
    // The row's text still holds the old value, so a redraw puts it back in place of the rejected
    // input.
    notify();
    return false;
  }
  showTable(current_);
  return true;
}

// Recomputes the figures from code 3 up out of the table's total, overwriting what was typed
// there; lower codes are left as they are. The array is indexed by variable code and has 71
// entries, so POP_LAST_FIGURE must not exceed 70.
void DemographyController::recalcConstants() {
  if (!matrix_ || rows_.empty() || current_ > tableCount()) return;
  const double total = Round3(GetPopulation(dataset(), current_, 0, 0, 0));
  if (total == 0) {
    app_.prompt.message(QString::fromUtf8("Введите данные по населению всего."));
    return;
  }
  const std::array<double, 71> figures = PopulationConstants(total);
  for (int k = 3; k <= RegisterCodes::POP_LAST_FIGURE; ++k) {
    ComPtr<IKSVariable> variable;
    if (matrix_->GetVariable(k, variable.Put()) == S_OK && variable) variable->SetData(current_, _variant_t(figures[k]));
  }
  showTable(current_);
  if (current_ == inUse_) send(shell::HINT_POPULATION_TABLE);
}

// Brings the tables in line with the selections: a table whose selection no longer exists is
// removed, and the others take over their selection's present name. Tables without a selection are
// kept.
void DemographyController::dropTablesOfDeletedSelections() {
  ComPtr<IKSContextManager> manager = contextManager();
  if (!manager || !matrix_) return;
  bool inUseDropped = false;
  for (int i = 1; i <= tableCount();) {
    const long code = selectionOf(i);
    if (code == 0) {
      ++i;
      continue;
    }
    BSTR name = nullptr;
    const HRESULT hr = manager->GetContext(code, &name, nullptr, nullptr, nullptr);
    if (hr == KS_S_NOT_FOUND) {
      SysFreeString(name);
      // The selection is gone, and its table with it.
      if (i == inUse_) {
        inUseDropped = true;
        inUse_ = 1;
        app_.document->setPopulationRecord(1);
      }
      // Done before recordRemoved so that the renumbering applies to it as well. If table 3 goes
      // while displayed and table 5 is in use, current_ becomes 5 and then both become 4.
      if (current_ == i) current_ = inUse_;
      matrix_->RemoveRecord(i);
      recordRemoved(i);
      // i stays as it is, because the next record has moved into this place.
      continue;
    }
    ComPtr<IKSVariable> variable;
    if (matrix_->GetVariable(RegisterCodes::POP_NAME, variable.Put()) == S_OK && variable)
      variable->SetData(i, _variant_t(name));
    SysFreeString(name);
    ++i;
  }
  showTable(current_);
  // Sent once, after the loop, when the numbers are final.
  if (inUseDropped) send(shell::HINT_POPULATION_TABLE);
}

// Closing comes first and ends the handling, so that no pointer into the register is kept. The
// remaining hints exclude one another in this order, so a combined hint takes the first matching
// branch only.
void DemographyController::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    clear();
    notify();
    return;
  }
  if (hint & shell::HINT_REGISTER_LOADED) {
    load();
  } else if (hint & shell::HINT_POPULATION_SELECTION) {
    dropTablesOfDeletedSelections();
  } else if (hint & shell::HINT_POPULATION_TABLE) {
    if (!matrix_) return;
    // The document's record number is the shared one, so a change made elsewhere replaces both
    // numbers here.
    inUse_ = current_ = app_.document->populationRecord();
    showTable(current_);
  }
}

}  // namespace analysis
