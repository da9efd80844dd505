/*
 * Moves settings between the application context and three dialogs. ReadSettingsForm fills a
 * SettingsForm from the context and the register's dictionaries, SettingsDialog shows it, and on
 * accept the controls are read into a new form that ApplySettingsForm checks and stores. That
 * function may also change the form, so the dialog copies the corrected fields back after a
 * refusal. The period dialog skips the form and stores through ApplyPeriodTexts, and both ways end
 * in PeriodChanged. The range dialog touches no settings and hands its two texts to its creator.
 */
#include "frame/settings_dialogs.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "com/unknown.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/register_document.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace shell {

namespace {

// Collects the text values of one variable of the patients matrix, in the order the variable lists
// them. Without a dataset, matrix or variable the list is empty, which later gives an empty
// drop-down list and not an error.
QStringList DictionaryOf(IKSDataset* dataset, LONG variable) {
  QStringList values;
  if (!dataset) return values;
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  if (dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put()) != S_OK || !m ||
      m->GetVariable(variable, v.Put()) != S_OK || !v)
    return values;
  _variant_t value;
  LONG code = 0;
  BSTR formula = nullptr;
  // The walk ends at the first result other than S_OK or at an empty value. Values that are not
  // strings are passed over without ending it.
  for (HRESULT hr = v->GetFirstValue(&code, &value, &formula); hr == S_OK && value.vt != VT_EMPTY;
       hr = v->GetNextValue(&code, &value, &formula)) {
    if (value.vt == VT_BSTR) values << FromBstr(value.bstrVal);
    // Both out parameters are released before GetNextValue writes to them again; otherwise the
    // string and the formula of each step would leak.
    value.Clear();
    SysFreeString(formula);
    formula = nullptr;
  }
  // Frees what the call that ended the loop may have left in formula. SysFreeString accepts null,
  // so no test is needed.
  SysFreeString(formula);
  return values;
}

// The variant conversion decides what counts as a date, so the accepted formats are those of
// VariantChangeType and not a pattern kept here.
bool IsDate(const QString& text) {
  _variant_t in(ToBstr(text));
  _variant_t out;
  return VariantChangeType(&out, &in, 0, VT_DATE) == S_OK;
}

// Follows a change of the period, and does nothing without a document. The argument is false only
// while card entry is the current view; an unset cardEntryCurrent counts as "not current" and
// gives true. The periodChanged callback comes last, so whoever it notifies runs after the
// recalculation.
void PeriodChanged(AppContext& app) {
  if (app.document) {
    app.document->recalcPeriodContexts(!(app.document->cardEntryCurrent && app.document->cardEntryCurrent()));
    if (app.document->periodChanged) app.document->periodChanged();
  }
}

}  // namespace

QString EntryBeginningWith(const QStringList& list, const QString& text) {
  // An empty text is a prefix of any string and would otherwise pick the first entry of the list.
  if (text.isEmpty()) return {};
  // List order decides between several matches: with "Northwest", "North" in the list, "north"
  // gives "Northwest". The entry comes back in its own spelling, not in that of the search text.
  for (const QString& entry : list)
    if (entry.startsWith(text, Qt::CaseInsensitive)) return entry;
  return {};
}

SettingsForm ReadSettingsForm(const AppContext& app) {
  const Settings& s = app.settings;
  SettingsForm f;
  // The period is shown as unsigned. A stored -1 would appear as 4294967295, and the conversions
  // in ApplySettingsForm turn that text back into -1.
  f.periodStart = QString::number(uint(app.periodStart));
  f.periodEnd = QString::number(uint(app.periodEnd));
  f.dutyFields = s.isDutyFields;
  f.lastYearOnly = s.isLastYearOnlyOutput;
  f.editDate = s.enableEditDate;
  f.editYear = s.enableEditYear;
  f.fillDate = app.defFillDate;
  f.okpo = s.defOKPO;
  f.addCode = s.defAddCode;
  f.folder = s.defFolder;
  f.doublesCheck = s.isDoublesCheck;
  // The tick stands for exactly 10. Any other size reads as unticked and becomes 8 when the form
  // is stored.
  f.largeFont = s.fontSize == 10;
  // The form holds the negation of saveOptions and ApplySettingsForm negates it again, so the two
  // lines must change together.
  f.keepForNextSession = !s.saveOptions;
  f.saveMemory = s.bootSize == 1024;
  f.saveMode = s.isSaveMode;
  f.autosave = s.isAutosave;
  // With autosave on but an interval of 0, the box is ticked and the field empty; the form is then
  // refused until minutes are entered.
  f.minutes = s.isAutosave && s.timeInterval > 0 ? QString::number(s.timeInterval) : QString();
  f.repair = app.document && app.document->repairOnLoad;
  IKSDataset* ds = app.document ? app.document->dataset() : nullptr;
  f.orgNames = DictionaryOf(ds, RegisterCodes::PAT_INSTITUTION_NAME);
  f.fSubjects = DictionaryOf(ds, RegisterCodes::PAT_FEDERAL_SUBJECT);
  f.cities = DictionaryOf(ds, RegisterCodes::PAT_SETTLEMENT);
  f.regions = DictionaryOf(ds, RegisterCodes::PAT_DISTRICT);
  // A stored default may be just the beginning of an entry; the form gets the full entry, so that
  // showForm can find it in the drop-down list by its exact text.
  f.orgName = EntryBeginningWith(f.orgNames, s.defOrgName);
  f.fSubject = EntryBeginningWith(f.fSubjects, s.defFSubject);
  f.city = EntryBeginningWith(f.cities, s.defCity);
  f.region = EntryBeginningWith(f.regions, s.defRegion);
  return f;
}

SettingsOutcome ApplySettingsForm(SettingsForm& f, AppContext& app, const std::function<void()>& fontChanged) {
  Settings& s = app.settings;
  // Both bounds are parsed here but stored only after the date and minutes checks, so a refusal by
  // either check leaves the context and settings untouched. Text that is not an unsigned number
  // gives 0.
  const int start = int(f.periodStart.trimmed().toUInt());
  const int end = int(f.periodEnd.trimmed().toUInt());
  // An empty date passes and means that there is no default. For a bad one the previous date goes
  // back into the form, from where the dialog shows it again.
  if (!f.fillDate.trimmed().isEmpty() && !IsDate(f.fillDate.trimmed())) {
    f.fillDate = app.defFillDate;
    return {false, QStringLiteral("Неверно задана дата заполнения по умолчанию."), SettingsFocus::FillDate};
  }
  bool autosave = false;
  int minutes = 0;
  if (f.autosave) {
    bool ok = false;
    minutes = f.minutes.trimmed().toInt(&ok);
    // Text such as "abc" or "-5" is refused but stays in the field for correction, while "0" is
    // also erased. " 15 " is trimmed and gives 15.
    if (!ok || minutes <= 0) {
      if (ok && minutes == 0) f.minutes.clear();
      return {false, QStringLiteral("Введите интервал времени для автосохранения при вводе данных."),
              SettingsFocus::Minutes};
    }
    autosave = true;
  }
  s.isAutosave = autosave;
  // Switching autosave off also resets the interval to 0, so an old number of minutes does not
  // outlive the tick.
  s.timeInterval = autosave ? minutes : 0;
  app.defFillDate = f.fillDate.trimmed();
  app.periodStart = start;
  app.periodEnd = end;
  s.saveOptions = !f.keepForNextSession;
  s.isSaveMode = f.saveMode;
  s.isLastYearOnlyOutput = f.lastYearOnly;
  s.isDutyFields = f.dutyFields;
  s.isDoublesCheck = f.doublesCheck;
  s.fontSize = f.largeFont ? 10 : 8;
  // The size is already stored when the callback and then the hub's listeners run, so both can
  // read the new value from the settings. The callback is optional.
  if (fontChanged) fontChanged();
  app.hub.send(HINT_FONT_CHANGED);
  s.enableEditDate = f.editDate;
  s.enableEditYear = f.editYear;
  QString folder = f.folder.trimmed();
  if (!folder.isEmpty()) {
    if (!folder.endsWith('/')) folder += '/';  // the other parts expect the final "/"
    // The final "/" is cut off for the test: "/data/work" is extended to "/data/work/" and tested
    // as "/data/work". The root "/" would be cut to nothing, so it is tested as "/". An empty
    // folder skips the whole block and is stored as empty.
    if (!QFileInfo(folder.chopped(1).isEmpty() ? QStringLiteral("/") : folder.chopped(1)).isDir())
      return {false, QStringLiteral("Указанная вами рабочая папка не существует."), SettingsFocus::Folder};
  }
  s.defFolder = folder;
  s.defOrgName = f.orgName;
  s.defOKPO = f.okpo;
  s.defAddCode = f.addCode;
  s.defFSubject = f.fSubject;
  s.defCity = f.city;
  s.defRegion = f.region;
  // ReadSettingsForm compares with this same 1024, so the two values written here are the ones it
  // reads back as ticked and unticked.
  s.bootSize = f.saveMemory ? 1024 : 0;
  // The repair flag lives in the document and is dropped when none is open. The memory setting is
  // kept in the settings either way and passed on to a dataset that is already there.
  if (app.document) {
    app.document->repairOnLoad = f.repair;
    if (IKSDataset* ds = app.document->dataset()) ds->SetBootSize(s.bootSize);
  }
  PeriodChanged(app);
  return {true, {}, SettingsFocus::None};
}

void ApplyPeriodTexts(const QString& start, const QString& end, AppContext& app) {
  app.periodStart = int(start.trimmed().toUInt());
  app.periodEnd = int(end.trimmed().toUInt());
  // Called after both bounds are stored, so nothing it triggers can meet a new start with an old
  // end.
  PeriodChanged(app);
}

// --- Settings dialog ---------------------------------------------------------

namespace {

// The drop-down list of a box as wide as its longest entry, within the
// screen.
void WidenPopup(QComboBox* c) {
  const QFontMetrics metrics(c->view()->font());
  int widest = 0;
  for (int i = 0; i < c->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(c->itemText(i)));
  // Room beside the text for a vertical scroll bar, the frames and some padding, so that the
  // longest entry is not cut short.
  const int extra = c->view()->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4 * c->view()->frameWidth() + 16;
  const QScreen* screen = c->screen() ? c->screen() : QGuiApplication::primaryScreen();
  const int room = screen ? screen->availableGeometry().width() - 32 : 1000;
  // On a screen with 1024 available pixels, room is 992, and a list needing 1200 is held to 992.
  // The inner maximum keeps that limit from falling below the width of the box itself; without a
  // screen, room is 1000.
  c->view()->setMinimumWidth(std::min(widest + extra, std::max(room, c->width())));
}

}  // namespace

SettingsDialog::SettingsDialog(AppContext& app, QWidget* parent) : QDialog(parent), app_(app) {
  setWindowTitle(QStringLiteral("Установки"));
  // The object name is the sole link between a control and the code that reads it: makeEdit(2059)
  // names the field "edit2059", and edit(2059) finds it by that name. An id must therefore be the
  // same here, in showForm and in formFromControls, since the lookups are used without a null
  // test.
  auto makeEdit = [this](int id) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString("edit%1").arg(id));
    return e;
  };
  auto makeCheck = [this](int id, const char* text) {
    auto* c = new QCheckBox(QString::fromUtf8(text), this);
    c->setObjectName(QString("check%1").arg(id));
    return c;
  };
  auto makeList = [this](int id) {
    auto* c = new QComboBox(this);
    c->setObjectName(QString("list%1").arg(id));
    // Names of institutions and territories can be long: the box keeps a
    // fixed width (the dialog fits a 1,024-pixel screen) and its drop-down
    // list is widened to the entries (showForm).
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(28);
    return c;
  };
  auto* start = makeEdit(1024);
  auto* end = makeEdit(126);
  start->setMinimumWidth(70);
  end->setMinimumWidth(70);
  auto* periodRow = new QHBoxLayout;
  periodRow->addWidget(new QLabel(QStringLiteral("Текущий период наблюдения с"), this));
  periodRow->addWidget(start);
  periodRow->addWidget(new QLabel(QStringLiteral("по"), this));
  periodRow->addWidget(end);
  periodRow->addStretch();

  auto* defaults = new QGroupBox(QStringLiteral("Значения показателей по умолчанию"), this);
  auto* form = new QFormLayout(defaults);
  form->addRow(QStringLiteral("Дата постановки на учет"), makeEdit(2051));
  form->addRow(QStringLiteral("Название учреждения"), makeList(2052));
  form->addRow(QStringLiteral("Код учреждения по ОКПО"), makeEdit(2053));
  form->addRow(QStringLiteral("Дополнительный код"), makeEdit(2054));
  form->addRow(QStringLiteral("Субъект федерации"), makeList(2056));
  form->addRow(QStringLiteral("Населенный пункт"), makeList(2057));
  form->addRow(QStringLiteral("Район (округ)"), makeList(2058));

  auto* reg = new QGroupBox(QStringLiteral("Регистрация и наблюдение"), this);
  auto* regLayout = new QVBoxLayout(reg);
  regLayout->addLayout(periodRow);
  regLayout->addWidget(makeCheck(2055, "Контролировать ввод обязательных полей"));
  regLayout->addWidget(makeCheck(2062, "Выводить только последние данные"));
  regLayout->addWidget(makeCheck(2066, "Разрешить корректировку даты заполнения"));
  regLayout->addWidget(makeCheck(2067, "Разрешить корректировку года наблюдения"));
  regLayout->addWidget(defaults);

  auto* general = new QGroupBox(QStringLiteral("Общие"), this);
  auto* genLayout = new QVBoxLayout(general);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(new QLabel(QStringLiteral("Рабочая папка"), this));
  folderRow->addWidget(makeEdit(2059), 1);
  auto* browse = new QPushButton(QStringLiteral("Обзор"), this);
  browse->setObjectName("button4");
  folderRow->addWidget(browse);
  genLayout->addLayout(folderRow);
  genLayout->addWidget(makeCheck(2063, "Включить контроль дублей при загрузке"));
  genLayout->addWidget(makeCheck(2068, "Крупный шрифт"));
  genLayout->addWidget(makeCheck(2060, "Сохранять установки для следующей сессии"));
  genLayout->addWidget(makeCheck(2065, "Экономия оперативной памяти"));
  genLayout->addWidget(makeCheck(2061, "Сохранять текущий режим в следующей сессии"));
  auto* autoRow = new QHBoxLayout;
  auto* autosave = makeCheck(2064, "Автосохранение при вводе данных через");
  auto* minutes = makeEdit(2071);
  // The validator keeps letters out, but an empty field or 0 can still reach ApplySettingsForm, so
  // its own check is needed.
  minutes->setValidator(new QIntValidator(0, 100000, minutes));
  minutes->setAlignment(Qt::AlignCenter);
  minutes->setMaximumWidth(50);
  minutes->setEnabled(false);
  autoRow->addWidget(autosave);
  autoRow->addWidget(minutes);
  autoRow->addWidget(new QLabel(QStringLiteral("мин"), this));
  autoRow->addStretch();
  genLayout->addLayout(autoRow);
  genLayout->addWidget(makeCheck(2069, "Проверка целостности данных"));
  genLayout->addStretch();

  // Unticking erases the minutes, so ticking the box again starts from an empty field, which then
  // has the focus.
  connect(autosave, &QCheckBox::toggled, this, [minutes](bool on) {
    minutes->setEnabled(on);
    if (on) {
      minutes->setFocus();
    } else {
      minutes->clear();
    }
  });
  connect(browse, &QPushButton::clicked, this, [this] {
    // A dialog that returns no folder leaves the field as it was. A chosen one gets its final "/"
    // at once, and ApplySettingsForm leaves an existing one alone.
    if (std::optional<QString> folder =
            app_.prompt.chooseFolder(QStringLiteral("Установки"), QStringLiteral("Выбор рабочей папки"),
                                     edit(2059)->text(), QString()))
      edit(2059)->setText(folder->endsWith('/') ? *folder : *folder + '/');
  });

  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QStringLiteral("Установить"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("button1");
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  // accept is virtual, so this connection reaches SettingsDialog::accept, which closes the dialog
  // only after the form was stored.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* columns = new QHBoxLayout;
  columns->addWidget(reg, 3);
  columns->addWidget(general, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
  layout->addWidget(buttons);

  // Must follow the creation of all controls, because showForm looks them up by name. form_ is
  // kept because its dictionaries are needed again when the controls are read.
  form_ = ReadSettingsForm(app_);
  showForm(form_);
}

// The search goes through the whole tree below the dialog, so it also finds controls that the
// layouts have moved into the group boxes. An unknown id gives null.
QLineEdit* SettingsDialog::edit(int id) const { return findChild<QLineEdit*>(QString("edit%1").arg(id)); }
QCheckBox* SettingsDialog::check(int id) const { return findChild<QCheckBox*>(QString("check%1").arg(id)); }
QComboBox* SettingsDialog::list(int id) const { return findChild<QComboBox*>(QString("list%1").arg(id)); }

void SettingsDialog::showForm(const SettingsForm& f) {
  edit(1024)->setText(f.periodStart);
  edit(126)->setText(f.periodEnd);
  check(2055)->setChecked(f.dutyFields);
  check(2062)->setChecked(f.lastYearOnly);
  check(2066)->setChecked(f.editDate);
  check(2067)->setChecked(f.editYear);
  edit(2051)->setText(f.fillDate);
  edit(2053)->setText(f.okpo);
  edit(2054)->setText(f.addCode);
  edit(2059)->setText(f.folder);
  // Ties the id of a box to its dictionary and chosen entry. The pointers lead into f and are used
  // only within this call.
  const std::pair<int, std::pair<const QStringList*, const QString*>> lists[] = {
      {2052, {&f.orgNames, &f.orgName}},
      {2056, {&f.fSubjects, &f.fSubject}},
      {2057, {&f.cities, &f.city}},
      {2058, {&f.regions, &f.region}}};
  for (const auto& [id, entry] : lists) {
    QComboBox* c = list(id);
    // A copy is sorted, so the form keeps the register's order, in which EntryBeginningWith picks
    // its match.
    QStringList items = *entry.first;
    items.sort(Qt::CaseInsensitive);  // sorted drop-down lists
    c->clear();
    c->addItems(items);
    // Sorting changes the positions, so the entry is found by text. Index -1 leaves the box
    // without a selection, and its currentText is then read back as empty.
    c->setCurrentIndex(entry.second->isEmpty() ? -1 : c->findText(*entry.second));
    WidenPopup(c);
  }
  check(2063)->setChecked(f.doublesCheck);
  check(2068)->setChecked(f.largeFont);
  check(2060)->setChecked(f.keepForNextSession);
  check(2065)->setChecked(f.saveMemory);
  check(2061)->setChecked(f.saveMode);
  check(2064)->setChecked(f.autosave);
  // toggled is not sent when the box already has the wanted state, so the field is enabled or
  // disabled here as well. The text follows the tick because the toggled handler can erase it.
  edit(2071)->setEnabled(f.autosave);
  edit(2071)->setText(f.minutes);
  check(2069)->setChecked(f.repair);
}

SettingsForm SettingsDialog::formFromControls() const {
  // Starts from the form shown at opening, since the dictionaries have no editable control and
  // would otherwise be lost; the fields that have one are overwritten below.
  SettingsForm f = form_;
  f.periodStart = edit(1024)->text();
  f.periodEnd = edit(126)->text();
  f.dutyFields = check(2055)->isChecked();
  f.lastYearOnly = check(2062)->isChecked();
  f.editDate = check(2066)->isChecked();
  f.editYear = check(2067)->isChecked();
  f.fillDate = edit(2051)->text();
  f.orgName = list(2052)->currentText();
  f.okpo = edit(2053)->text();
  f.addCode = edit(2054)->text();
  f.fSubject = list(2056)->currentText();
  f.city = list(2057)->currentText();
  f.region = list(2058)->currentText();
  f.folder = edit(2059)->text();
  f.doublesCheck = check(2063)->isChecked();
  f.largeFont = check(2068)->isChecked();
  f.keepForNextSession = check(2060)->isChecked();
  f.saveMemory = check(2065)->isChecked();
  f.saveMode = check(2061)->isChecked();
  f.autosave = check(2064)->isChecked();
  f.minutes = edit(2071)->text();
  f.repair = check(2069)->isChecked();
  return f;
}

void SettingsDialog::accept() {
  SettingsForm f = formFromControls();
  // f is passed by reference and may come back changed after a refusal.
  const SettingsOutcome r = ApplySettingsForm(f, app_, fontChanged);
  if (!r.accepted) {
    app_.prompt.message(r.message, toolkit::MessageKind::Warning);
    // These are the two fields a refusal can alter: the date restored to its previous value, or
    // minutes of 0 erased. Other input stays as the user typed it.
    edit(2051)->setText(f.fillDate);
    edit(2071)->setText(f.minutes);
    if (r.focus == SettingsFocus::Minutes) edit(2071)->setFocus();
    return;
  }
  QDialog::accept();
}

// --- Observation period and range -------------------------------------------

ObservationPeriodDialog::ObservationPeriodDialog(AppContext& app, QWidget* parent) : QDialog(parent), app_(app) {
  setWindowTitle(QStringLiteral("Установите период наблюдения"));
  // Shown unsigned, as in the settings dialog, so that the text converts back to the same number
  // in ApplyPeriodTexts.
  start_ = new QLineEdit(QString::number(uint(app.periodStart)), this);
  end_ = new QLineEdit(QString::number(uint(app.periodEnd)), this);
  start_->setObjectName("edit1024");
  end_->setObjectName("edit126");
  for (QLineEdit* e : {start_, end_}) {
    e->setAlignment(Qt::AlignCenter);
    e->setMinimumWidth(70);
  }
  auto* ok = new QPushButton(QStringLiteral("Установить"), this);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("с"), this));
  layout->addWidget(start_);
  layout->addWidget(new QLabel(QStringLiteral("по"), this));
  layout->addWidget(end_);
  layout->addWidget(ok);
}

// There is no refusal here: the period is stored and the contexts are recalculated before the
// dialog closes, so its creator finds the new period in place.
void ObservationPeriodDialog::accept() {
  ApplyPeriodTexts(start_->text(), end_->text(), app_);
  QDialog::accept();
}

// The window has neither a title bar nor buttons, so Enter in either field is connected to accept,
// and Escape is left to QDialog.
ValueRangeDialog::ValueRangeDialog(const QPoint& topLeft, QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  from_ = new QLineEdit(this);
  to_ = new QLineEdit(this);
  from_->setObjectName("edit1060");
  to_->setObjectName("edit1061");
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("От"), this));
  layout->addWidget(from_);
  layout->addWidget(new QLabel(QStringLiteral("До"), this));
  layout->addWidget(to_);
  connect(from_, &QLineEdit::returnPressed, this, &QDialog::accept);
  connect(to_, &QLineEdit::returnPressed, this, &QDialog::accept);
  // For a top-level window the position is in screen coordinates, so the creator must map a
  // widget's point to the screen first.
  move(topLeft);
}

// The bounds come back as typed: not trimmed, not checked to be numbers and not compared with each
// other, which is left to the caller. They can still be read after the dialog closes, as long as
// the object exists.
QString ValueRangeDialog::from() const { return from_->text(); }
QString ValueRangeDialog::to() const { return to_->text(); }

}  // namespace shell
