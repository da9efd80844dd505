/*
 * Lets the user tick variables and name a folder, then hands both to ExportDbf. The controller's
 * fill turns the dataset into rows under one root, checked reads the ticked rows back as variable
 * pointers, and run passes them on. The dialog fills the tree once, in its constructor, and copies
 * the folder text into the controller just before each run. The rows point into the dataset, so it
 * has to outlive the dialog.
 */
#include "exchange/dbf_export_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "com/bstr.h"
#include "com/oledate.h"
#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace exchange_ui {

using com::LONG;

namespace {

QString NameOf(IKSVariable* v) {
  com::BSTR name = nullptr;
  v->GetName(&name);
  // The length comes from the BSTR itself, not from a search for a terminator. A null name gives
  // an empty string, and SysFreeString accepts null too.
  QString out = name ? QString::fromUtf16(name, static_cast<qsizetype>(SysStringLen(name))) : QString();
  SysFreeString(name);
  return out;
}

QString NameOf(IKSMatrix* m) {
  com::BSTR name = nullptr;
  m->GetName(&name);
  QString out = name ? QString::fromUtf16(name, static_cast<qsizetype>(SysStringLen(name))) : QString();
  SysFreeString(name);
  return out;
}

}  // namespace

int DbfExportController::fill() {
  tree_.clear();
  root_ = -1;
  ComPtr<IKSMatrix> m;
  if (!dataset_ || dataset_->GetFirstMatrix(m.Put()) != S_OK || !m) return -1;
  indicators::IndicatorItem rootItem;
  rootItem.kind = indicators::ITEM_ROOT;
  root_ = tree_.addRow(-1, NameOf(m.Get()), rootItem);
  tree_.row(root_).expanded = true;
  // Goes through the matrices in dataset order and stops after the yearly one or when no next
  // matrix is returned. Matrices of other codes are passed over without adding rows, since offered
  // stays false for them.
  for (; m; ) {
    LONG code = 0;
    m->GetCode(&code);
    ComPtr<IKSVariable> v;
    for (HRESULT hr = m->GetFirstVariable(v.Put()); hr == S_OK && v; hr = m->GetNextVariable(v.Put())) {
      LONG type = 0, vcode = 0;
      v->GetType(&type);
      v->GetCode(&vcode);
      bool offered = false, blue = false;
      // For a card, one of the three type flags is enough to drop a variable. For a yearly record
      // the vector flag is what admits it, so a plain yearly value gets no row.
      if (code == RegisterCodes::MATRIX_PATIENTS)
        offered = !(type & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)) && vcode != RegisterCodes::PAT_SURNAME &&
                  vcode != RegisterCodes::PAT_FIRST_NAME && vcode != RegisterCodes::PAT_PATRONYMIC &&
                  vcode != RegisterCodes::PAT_BIRTH_DATE;
      else if (code == RegisterCodes::MATRIX_DYNAMICS)
        offered = blue = (type & VT_VALUES_VECTOR) != 0;
      if (!offered) continue;
      indicators::IndicatorItem item;
      item.kind = indicators::ITEM_INDICATOR;
      // The row keeps the bare address as an integer and holds no reference, so the variable must
      // stay alive in the dataset while checked can still return it.
      item.object = reinterpret_cast<std::intptr_t>(v.Get());
      tree_.addRow(root_, NameOf(v.Get()), item, true, blue);
    }
    if (code == RegisterCodes::MATRIX_DYNAMICS) break;
    ComPtr<IKSMatrix> next;
    if (dataset_->GetNextMatrix(next.Put()) != S_OK) break;
    m = std::move(next);
  }
  return root_;
}

std::vector<IKSVariable*> DbfExportController::checked() const {
  std::vector<IKSVariable*> out;
  // Without a root, because fill has not run or found no matrix, nothing counts as checked.
  if (root_ < 0) return out;
  for (int r : tree_.children(root_))
    if (tree_.item(r).checked && tree_.item(r).variable()) out.push_back(tree_.item(r).variable());
  return out;
}

bool DbfExportController::run(import_export::DbfExportHost& host, const DateParts& today) {
  const import_export::DbfExportResult result =
      import_export::ExportDbf(dataset_, checked(), folder.toStdString(), host, today);
  return result != import_export::DbfExportResult::NotStarted;
}

bool DbfExportHasData(IKSDataset* dataset, toolkit::PromptService& prompt) {
  ComPtr<IKSMatrix> m;
  LONG count = 0;
  // The count stays 0 when there is no dataset or no first matrix, so these cases show the same
  // message as an empty register.
  if (dataset && dataset->GetFirstMatrix(m.Put()) == S_OK && m) m->GetRecordsCount(&count);
  if (count > 0) return true;
  prompt.message(QStringLiteral("Нет данных для экспорта в dBase."));
  return false;
}

DbfExportDialog::DbfExportDialog(IKSDataset* dataset, import_export::DbfExportHost& host,
                                 toolkit::PromptService& prompt, const QString& defFolder, int fontSize,
                                 QWidget* parent)
    : QDialog(parent), host_(host), prompt_(prompt) {
  setWindowTitle(QStringLiteral("Экспорт данных в dBase"));
  tree_ = new indicators::IndicatorTreeView(this);
  tree_->setOwner(nullptr, indicators::TREE_MODE_NONE);
  tree_->setFontSize(fontSize);
  tree_->setHeaderHidden(true);
  controller_ = std::make_unique<DbfExportController>(dataset, tree_->tree());
  // The controller changes the tree directly, so the whole fill is bracketed as one change of the
  // model; the root is expanded only after the bracket is closed.
  tree_->treeModel()->beginChange();
  const int root = controller_->fill();
  tree_->treeModel()->endChange();
  if (root >= 0) tree_->expandRow(root);

  folder_ = new QLineEdit(defFolder, this);
  auto* browseButton = new QPushButton(QStringLiteral("Обзор"), this);
  connect(browseButton, &QPushButton::clicked, this, &DbfExportDialog::browse);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("Выполнить"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &DbfExportDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &DbfExportDialog::reject);

  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(browseButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_, 1);
  layout->addWidget(new QLabel(QStringLiteral("Папка для вывода"), this));
  layout->addLayout(folderRow);
  layout->addWidget(buttons);
  resize(420, 480);
}

DbfExportDialog::~DbfExportDialog() = default;

void DbfExportDialog::browse() {
  std::optional<QString> chosen = prompt_.chooseFolder(QStringLiteral("Экспорт данных"),
                                                       QStringLiteral("Выбор папки для вывода"), folder_->text(), {});
  if (!chosen) return;
  QString f = *chosen;
  // A chosen "/data/out" becomes "/data/out/". Text typed into the field does not pass here and
  // reaches the controller as typed.
  if (!f.endsWith(QLatin1Char('/'))) f += QLatin1Char('/');
  folder_->setText(f);
}

void DbfExportDialog::accept() {
  controller_->folder = folder_->text();
  DateParts today;
  PartsFromDate(DateNow(), &today);
  // The window closes only when run returns true; otherwise the ticks and the folder stay as they
  // are for another try.
  if (controller_->run(host_, today)) QDialog::accept();
}

}  // namespace exchange_ui
