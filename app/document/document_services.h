// What the document and the frame call of the mode views and libraries that
// other parts of the program provide: card entry (mode 1), the analysis views
// (modes 3-7 and the HTML view) and import/export. They are built and tested
// against these interfaces, and the frame's mode views implement them.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace shell {

// The message of a command whose function is not built yet.
inline QString NotAvailableText() { return QStringLiteral("Эта функция пока недоступна."); }

// The card entry view (mode 1).
class CardEntryServices {
 public:
  virtual ~CardEntryServices() = default;
  // The 1-based index of the card shown; 0 or less when none.
  virtual int currentCardNumber() const = 0;
  // Stores the pending edits of every sheet grid; false when a sheet refused
  // an edit. The document calls it before every save and ignores the result.
  virtual bool commitGrids() = 0;
  // The value text of variable `variable` of matrix `matrix` at the current
  // card's record; an empty VARIANT when there is none.
  virtual _variant_t cardValue(long matrix, long variable) = 0;
  // Prolongs the yearly data of all cards to targetYear, after a question of
  // its own.
  virtual void prolongData(int targetYear) = 0;
  // Confirms the current card for the current year.
  virtual void confirmCard() = 0;
  // Shows the statistics of missing mandatory data in a dialog of its own.
  virtual void showMandatoryStatistics() = 0;
  // Releases what the view watches the keyboard with; called before the
  // main window closes while the card view is current.
  virtual void removeKeyboardHook() = 0;
};

// The card-entry dialogs the document runs.
class CardEntryDialogs {
 public:
  virtual ~CardEntryDialogs() = default;
  // "Обновить регистрационные номера": the start number (1 to 100000,
  // preset 1), or nullopt on Cancel.
  virtual std::optional<int> askRegistrationStart() = 0;
  // "Корректировка года наблюдения": finds and replaces observation years of
  // the loaded register.
  virtual void runYearCorrection() = 0;
};

// The HTML result view.
class WebViewServices {
 public:
  virtual ~WebViewServices() = default;
  // Wraps body in a page with the style block of the reports, writes it to
  // the temporary page and shows it.
  virtual void setHtml(const QString& body) = 0;
  // Shows an HTML file; an empty path acts as the close button.
  virtual void showFile(const QString& path) = 0;
  // The mode of the view that produced the page (set by the frame before the
  // page is handed over); the close button returns there.
  virtual void setSourceMode(int mode) = 0;
  virtual int sourceMode() const = 0;
  // The frame's commands while the view is current: "Открыть
  // Web-страницу...", "Сохранить как Web-страницу..." and "Печать".
  virtual void openFile() {}
  virtual void saveAsWebPage() {}
  virtual void print() {}
};

// The card information view (mode 6).
class CardInfoServices {
 public:
  virtual ~CardInfoServices() = default;
  // Selects and shows the document of card n (n > 0).
  virtual void setDocumentNumber(int n) = 0;
};

// Import and export, as the document calls it.
class ImportExportServices {
 public:
  virtual ~ImportExportServices() = default;
  // Fills the document's new dataset (already holding the standard
  // structure) from a previous-version ".ksd" register; true on success (it
  // shows its own messages).
  virtual bool convertKsdRegister(const QString& path) = 0;
  // Merges card `from` (with its yearly records) into card `into` of matrix
  // 1; card `from` is left in place for the caller to delete. A merge that
  // fails throws (_com_error), so that the caller deletes nothing.
  virtual void mergeCardRecords(IKSMatrix* patients, long from, long into) = 0;
  // The same merge for a run of cards of one register (the duplicate check's
  // fold): what every merge looks up may be kept from card to card while
  // the returned function lives; the register's variables must not change
  // meanwhile. By default each call is a mergeCardRecords.
  virtual std::function<void(long from, long into)> cardMerger(IKSMatrix* patients) {
    return [this, patients](long from, long into) { mergeCardRecords(patients, from, into); };
  }
};

}  // namespace shell
