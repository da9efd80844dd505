// Switching working modes with fake views: lazy creation, one initial
// update, the view left told before it is hidden, false for the current mode, "SaveMode", the refusal without a
// register and the default register of "IsSaveMode", and the way back from
// the HTML view.
#include <QTest>

#include "document/settings.h"
#include "frame/mode_controller.h"
#include "toolkit/prompt_service.h"

using namespace shell;

namespace {

// Each fake writes its calls into one list shared by reference with the factory and the host, so a
// single comparison checks the order of calls across all three.
struct FakeView : ModeView {
  FakeView(int m, QStringList& log) : m_(m), log_(log) {}
  int mode() const override { return m_; }
  void initialUpdate() override {
    ++initialUpdates;
    log_ << QString("init%1").arg(m_);
  }
  QWidget* widget() override { return nullptr; }
  void leaving() override { log_ << QString("leave%1").arg(m_); }
  void onViewHint(ViewHintListener*, unsigned hint) override { log_ << QString("hint%1:%2").arg(m_).arg(hint); }
  int initialUpdates = 0;
  int m_;
  QStringList& log_;
};

struct FakeFactory : ViewFactory {
  explicit FakeFactory(QStringList& log) : log_(log) {}
  std::unique_ptr<ModeView> createView(int mode) override {
    log_ << QString("create%1").arg(mode);
    auto v = std::make_unique<FakeView>(mode, log_);
    // The raw pointer stays here after ownership passes to the caller, so an entry in `made` may
    // be read only while the controller still holds that view.
    made[mode] = v.get();
    return v;
  }
  std::map<int, FakeView*> made;
  QStringList& log_;
};

struct FakeHost : ModeHost {
  explicit FakeHost(QStringList& log) : log_(log) {}
  bool registerOpen() const override { return open; }
  bool openRegister(const QString& path) override {
    log_ << "open " + path;
    // The result also becomes the state that `registerOpen` reports, so a failed open leaves the
    // host without a register and a successful one is seen by later switches.
    open = openSucceeds;
    return openSucceeds;
  }
  void showView(ModeView* previous, ModeView* next) override {
    // 0 stands for no previous view, so the first switch to mode 3 logs "show 0->3". `next` is
    // dereferenced unchecked and must not be null.
    log_ << QString("show %1->%2").arg(previous ? previous->mode() : 0).arg(next->mode());
  }
  void modeSwitched(ModeView* current) override { log_ << QString("switched%1").arg(current->mode()); }
  bool open = true;
  bool openSucceeds = true;
  QStringList& log_;
};

// The order of the members matters: `log` comes first because the factory and the host keep
// references to it, and `modes` comes last because it is built from the members above it and is
// destroyed before them.
struct Fixture {
  QStringList log;
  FakeFactory factory{log};
  FakeHost host{log};
  toolkit::ViewHintHub hub;
  Settings settings;
  toolkit::ScriptedPrompt prompt;
  ModeController modes{factory, host, hub, settings, prompt};
};

}  // namespace

// Each test builds its own `Fixture`, so no log, settings or views carry over from one slot to the
// next.
class tst_ModeController : public QObject {
  Q_OBJECT
 private slots:
  void viewsAreMadeOnFirstUseAndUpdatedOnce();
  void aViewMadeAheadIsUpdatedAtItsFirstSwitch();
  void theCurrentModeGivesFalse();
  void saveModeFollowsTheModeButNotTheHtmlView();
  void noRegisterRefusesWithAMessage();
  void noRegisterOpensTheDefaultFileWithIsSaveMode();
  void aFailedDefaultOpenRefuses();
  void madeViewsHearHintsButNotTheirOwn();
  void returnToViewGoesBackToTheProducer();
};

void tst_ModeController::viewsAreMadeOnFirstUseAndUpdatedOnce() {
  Fixture f;
  // Asking for a view does not make it; only the switch below does, which is why the log starts
  // with "create3".
  QVERIFY(f.modes.view(MODE_REPORTS) == nullptr);
  QVERIFY(f.modes.switchMode(MODE_REPORTS));
  QVERIFY(f.modes.switchMode(MODE_CARD_ENTRY));
  QVERIFY(f.modes.switchMode(MODE_REPORTS));
  // The view left hears it before it is hidden.
  QCOMPARE(f.log, QStringList({"create3", "show 0->3", "init3", "switched3", "create1", "leave3", "show 3->1", "init1",
                               "switched1", "leave1", "show 1->3", "switched3"}));
  QCOMPARE(f.factory.made[MODE_REPORTS]->initialUpdates, 1);
  QCOMPARE(f.factory.made[MODE_CARD_ENTRY]->initialUpdates, 1);
  QCOMPARE(f.modes.currentMode(), int(MODE_REPORTS));
}

// A view made ahead of its switch (the HTML view, while a page is handed
// over) is made once, not shown, and updated once, at its first switch.
void tst_ModeController::aViewMadeAheadIsUpdatedAtItsFirstSwitch() {
  Fixture f;
  QVERIFY(f.modes.switchMode(MODE_REPORTS));
  // Drops the entries of the first switch, so the comparisons below start with the view made
  // ahead.
  f.log.clear();
  ModeView* web = f.modes.makeView(MODE_WEB);
  QVERIFY(web && web == f.modes.view(MODE_WEB));
  QCOMPARE(f.modes.makeView(MODE_WEB), web);
  // Two `makeView` calls leave one "create8" and no show, init or switched entry.
  QCOMPARE(f.log, QStringList({"create8"}));
  QCOMPARE(f.modes.currentMode(), int(MODE_REPORTS));
  QVERIFY(f.modes.switchMode(MODE_WEB));
  QVERIFY(f.modes.switchMode(MODE_REPORTS));
  QVERIFY(f.modes.switchMode(MODE_WEB));
  // "init8" follows only the first "show 3->8"; the second goes straight on to "switched8".
  QCOMPARE(f.log, QStringList({"create8", "leave3", "show 3->8", "init8", "switched8", "leave8", "show 8->3",
                               "switched3", "leave3", "show 3->8", "switched8"}));
  QCOMPARE(f.factory.made[MODE_WEB]->initialUpdates, 1);
  // An existing view is not made again, one outside the modes not at all.
  QCOMPARE(f.modes.makeView(MODE_REPORTS), f.modes.view(MODE_REPORTS));
  // 0 and 9 lie just outside the modes, the HTML view being mode 8.
  QVERIFY(!f.modes.makeView(0) && !f.modes.makeView(9));
}

void tst_ModeController::theCurrentModeGivesFalse() {
  Fixture f;
  QVERIFY(f.modes.switchMode(MODE_TABLES));
  f.log.clear();
  QVERIFY(!f.modes.switchMode(MODE_TABLES));
  // The refused switch reaches neither the view nor the host: no leave, show or switched entry
  // appears.
  QVERIFY(f.log.isEmpty());
  QVERIFY(!f.modes.switchMode(0));
  QVERIFY(!f.modes.switchMode(9));
}

void tst_ModeController::saveModeFollowsTheModeButNotTheHtmlView() {
  Fixture f;
  // The loop relies on the mode numbers being consecutive. Starting from no mode, each pass asks
  // for a mode other than the current one, so every switch must succeed.
  for (int mode = MODE_CARD_ENTRY; mode <= MODE_DEMOGRAPHY; ++mode) {
    QVERIFY(f.modes.switchMode(mode));
    QCOMPARE(f.settings.saveMode, mode);
  }
  QVERIFY(f.modes.switchMode(MODE_WEB));
  QCOMPARE(f.settings.saveMode, int(MODE_DEMOGRAPHY));
}

void tst_ModeController::noRegisterRefusesWithAMessage() {
  Fixture f;
  f.host.open = false;
  f.settings.defFile = "/data/reg.ks";
  f.settings.saveMode = 3;
  f.settings.isSaveMode = false;  // the default file counts only with IsSaveMode
  QVERIFY(!f.modes.switchMode(MODE_REPORTS));
  QCOMPARE(f.prompt.messageTexts(), QStringList({"Glebe не создан или не загружен."}));
  // The refusal comes before the factory is asked, so no view is left behind.
  QVERIFY(f.factory.made.empty());
  QCOMPARE(f.modes.currentMode(), int(MODE_NONE));
}

void tst_ModeController::noRegisterOpensTheDefaultFileWithIsSaveMode() {
  Fixture f;
  f.host.open = false;
  f.settings = Settings{};
  f.settings.defFile = "/data/reg.ks";
  f.settings.saveMode = 3;
  f.settings.isSaveMode = true;
  // The mode asked for (1) is not the saved one (3), yet the default file is still opened for it.
  QVERIFY(f.modes.switchMode(MODE_CARD_ENTRY));
  // The register is opened before any view is created.
  QCOMPARE(f.log.first(), QString("open /data/reg.ks"));
  QVERIFY(f.prompt.messages.empty());
}

void tst_ModeController::aFailedDefaultOpenRefuses() {
  Fixture f;
  f.host.open = false;
  // `openRegister` is still called but returns false and leaves `open` false, so the switch has no
  // register to work with.
  f.host.openSucceeds = false;
  f.settings.defFile = "/data/reg.ks";
  f.settings.saveMode = 3;
  f.settings.isSaveMode = true;
  QVERIFY(!f.modes.switchMode(MODE_REPORTS));
  QVERIFY(f.factory.made.empty());
  QCOMPARE(f.settings.saveMode, 3);
}

void tst_ModeController::madeViewsHearHintsButNotTheirOwn() {
  Fixture f;
  f.modes.switchMode(MODE_CARD_ENTRY);
  f.modes.switchMode(MODE_REPORTS);
  f.log.clear();
  // The card entry view is named as the sender and is passed over; the reports view alone logs the
  // hint, with 0x20 written in decimal as 32.
  f.hub.send(0x20, f.modes.view(MODE_CARD_ENTRY));
  QCOMPARE(f.log, QStringList({"hint3:32"}));
  f.modes.destroyViews();
  f.log.clear();
  // No sender is excluded here, so an empty log shows that the destroyed views no longer listen.
  // One still registered would be called after its destruction.
  f.hub.send(0x1);
  QVERIFY(f.log.isEmpty());
}

void tst_ModeController::returnToViewGoesBackToTheProducer() {
  Fixture f;
  f.modes.switchMode(MODE_TABLES);
  f.modes.switchMode(MODE_WEB);
  QVERIFY(!f.modes.returnToView(MODE_REPORTS));  // never made
  QVERIFY(!f.modes.returnToView(MODE_CARD_ENTRY));  // not a producer of pages
  // The tables view was made by the first switch, so unlike the two refused above it can be
  // returned to.
  QVERIFY(f.modes.returnToView(MODE_TABLES));
  QCOMPARE(f.modes.currentMode(), int(MODE_TABLES));
}

QTEST_MAIN(tst_ModeController)
#include "modes_test.moc"
