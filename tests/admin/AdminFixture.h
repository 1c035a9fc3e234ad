#pragma once

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <memory>

#include "admin/frmAdmin.h"
#include "logon/LogonDB.h"
#include "platform/Progress.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"

namespace kest::test {

using platform::ListView;

// The main window, loaded by logging on through the real dialog, and the
// clicks and keys that the windows' tests share.
class AdminFixture : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }
    void TearDown() override {
        platform::Progress::SetDelay(kProgressDelay);  // for a test that changed it
        if (window)
            window->hide();
        window.reset();
        GuiFixture::TearDown();
    }

    static void logOn(LogonDB& d, const QString& name, const QString& password) {
        auto* user = d.findChild<QLineEdit*>("Username");
        auto* secret = d.findChild<QLineEdit*>("Password");
        user->clear();
        secret->clear();
        typeText(user, name);
        typeText(secret, password);
        QTest::keyClick(secret, Qt::Key_Return);
    }
    frmAdmin::LoadResult load(const QString& name = "admin", const QString& password = "secret") {
        window = std::make_unique<frmAdmin>();
        LogonDB& d = MyGlobal::LogonDBInstance();
        frmAdmin::LoadResult result{};
        whileModal(
            &d, [&] { logOn(d, name, password); }, [&] { result = window->Form_Load(); });
        return result;
    }
    // Loads and shows the window; fails the test when it does not load.
    // With `wholeLog`, waits until the event log is in the list.
    void open(bool wholeLog = true) {
        ASSERT_EQ(load(), frmAdmin::LoadResult::Loaded);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        if (wholeLog) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !window->eventsReading(); }, 30000));
        }
    }
    // Clicks the tab (0-based) of the main window; fails the test when it
    // did not become the current one.
    void showTab(int index) {
        QTabBar* tabs = window->tabStrip();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
        ASSERT_EQ(tabs->currentIndex(), index);
    }

    template <class W = QWidget>
    static W* in(QWidget* parent, const QString& name) {
        W* w = parent->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    // Check boxes and option buttons take a click on their box, at the left.
    static void click(QWidget* w) {
        const bool box = qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w);
        QTest::mouseClick(w, Qt::LeftButton, {},
                          box ? QPoint(6, w->height() / 2) : w->rect().center());
    }
    static void type(QLineEdit* box, const QString& text) {
        box->selectAll();
        typeText(box, text);
    }
    static void press(QWidget* w, const char* key) {
        auto* bar = in<QToolBar>(w, "Toolbar1");
        QAction* action = bar ? bar->findChild<QAction*>(key) : nullptr;
        ASSERT_NE(action, nullptr) << key;
        click(bar->widgetForAction(action));
    }

    static ListView::ListItem row(ListView& lv, int64_t id) {
        return lv.findKey(QString("K%1").arg(id));
    }
    static QRect rectOf(ListView& lv, ListView::ListItem item) {
        QModelIndex index = lv.model()->index(lv.positionOf(item), 0);
        lv.scrollTo(index);
        return lv.visualRect(index);
    }
    // A double click on a row: a press and release, then a second press.
    static void doubleClick(ListView& lv, ListView::ListItem item) {
        QPoint at = rectOf(lv, item).center();
        QTest::mouseClick(lv.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(lv.viewport(), Qt::LeftButton, {}, at);
    }
    // Clicks the header of the column (1-based).
    static void clickHeader(ListView& lv, int column) {
        QHeaderView* header = lv.header();
        int x = header->sectionViewportPosition(column - 1) + header->sectionSize(column - 1) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    // The rows' keys in list order; with `shownOnly` those the find text shows.
    static QStringList keys(ListView& lv, bool shownOnly = false) {
        QStringList out;
        for (int p = 0; p < (shownOnly ? lv.shownCount() : lv.count()); ++p)
            out << lv.key(lv.itemAt(p));
        return out;
    }
    // The records of `rs` waiting to go out with the next batch.
    static int pending(const RecordsetPtr& rs) {
        rs->SetFilter(1);
        const int n = rs->RecordCount();
        rs->SetFilter(0);
        return n;
    }

    // Runs `script` when the code under test shows `dialog` the second
    // time from now, after the script that left it; it must leave it too.
    void whenBack(QWidget* dialog, std::function<void()> script) {
        back_.run = std::move(script);
        back_.skip = 1;
        dialog->installEventFilter(&back_);
    }
    bool cameBack() const { return !back_.run; }

    std::unique_ptr<frmAdmin> window;
    const int kProgressDelay = platform::Progress::Delay();

private:
    struct OnShow : QObject {
        std::function<void()> run;
        int skip = 0;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && run && skip-- == 0)
                QTimer::singleShot(
                    0, this, [w = static_cast<QWidget*>(watched), script = std::exchange(run, {})] {
                        script();
                        EXPECT_FALSE(w->isVisible()) << "the script left the window open";
                        w->hide();
                    });
            return false;
        }
    } back_;
};

}  // namespace kest::test
