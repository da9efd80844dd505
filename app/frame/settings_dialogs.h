// The settings dialog ("Установки"), the observation-period dialog and the
// value-range dialog. SettingsForm and the Apply functions hold what the
// dialogs do, without widgets; the dialogs only copy between their controls
// and the form.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace shell {

struct AppContext;

// What the settings dialog shows and edits.
struct SettingsForm {
  QString periodStart, periodEnd;
  bool dutyFields = false, lastYearOnly = false, editDate = false, editYear = false;
  QString fillDate;
  // The dictionaries of the register (institutions, federal subjects,
  // settlements, districts) and the chosen entry of each (empty: none).
  QStringList orgNames, fSubjects, cities, regions;
  QString orgName, fSubject, city, region;
  QString okpo, addCode;
  QString folder;
  bool doublesCheck = false, largeFont = false, keepForNextSession = false, saveMemory = false, saveMode = false;
  bool autosave = false;
  QString minutes;
  bool repair = false;
};

enum class SettingsFocus { None, FillDate, Minutes, Folder };

struct SettingsOutcome {
  bool accepted = false;  // the dialog ends
  QString message;        // the refusal shown, empty when none
  SettingsFocus focus = SettingsFocus::None;
};

// The first entry of list that begins with text (case ignored); empty when
// text is empty or none does.
QString EntryBeginningWith(const QStringList& list, const QString& text);

// The form for the current settings and the open register's dictionaries.
SettingsForm ReadSettingsForm(const AppContext& app);
// "Установить": checks and stores in the fixed order (the fill date, the
// autosave minutes, then the stored values, the working folder, the
// defaults, the memory setting and the period). A refusal leaves the dialog
// open; what was stored before it stays stored. fontChanged is called on
// every store of the font size.
SettingsOutcome ApplySettingsForm(SettingsForm& form, AppContext& app, const std::function<void()>& fontChanged);

// The observation-period dialog's "Установить": both texts read as numbers
// (not validated: a text that is not one gives 0), then the period contexts
// are redefined and the pane updated.
void ApplyPeriodTexts(const QString& start, const QString& end, AppContext& app);

class SettingsDialog final : public QDialog {
  Q_OBJECT
 public:
  SettingsDialog(AppContext& app, QWidget* parent = nullptr);
  void accept() override;
  QLineEdit* edit(int id) const;
  QCheckBox* check(int id) const;
  QComboBox* list(int id) const;
  std::function<void()> fontChanged;

 private:
  SettingsForm formFromControls() const;
  void showForm(const SettingsForm& f);
  AppContext& app_;
  SettingsForm form_;
};

class ObservationPeriodDialog final : public QDialog {
  Q_OBJECT
 public:
  ObservationPeriodDialog(AppContext& app, QWidget* parent = nullptr);
  void accept() override;
  QLineEdit* startEdit() const { return start_; }
  QLineEdit* endEdit() const { return end_; }

 private:
  AppContext& app_;
  QLineEdit* start_;
  QLineEdit* end_;
};

// The two bounds of a condition; Enter confirms, Escape cancels. Its
// top-left corner goes to the creator's screen point.
class ValueRangeDialog final : public QDialog {
  Q_OBJECT
 public:
  explicit ValueRangeDialog(const QPoint& topLeft, QWidget* parent = nullptr);
  QString from() const;
  QString to() const;
  QLineEdit* fromEdit() const { return from_; }
  QLineEdit* toEdit() const { return to_; }

 private:
  QLineEdit* from_;
  QLineEdit* to_;
};

}  // namespace shell
