#pragma once

// What the tests of the logon dialog share: its widgets by name, and
// service objects that are stand-ins around real ones.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "logon/LogonDB.h"
#include "remote/ObjectFactory.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"
#include "support/gui/StandInService.h"

namespace kest::test {

class LogonFixture : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }

    template <class W = QLineEdit>
    static W* child(LogonDB& d, const QString& name) {
        auto* w = d.findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    static QPushButton* button(LogonDB& d, int i) {
        return child<QPushButton>(d, QString("Button%1").arg(i));
    }
    static void click(LogonDB& d, int i) { QTest::mouseClick(button(d, i), Qt::LeftButton); }
    static QString frameName(LogonDB& d) {
        QWidget* f = d.shownFrame();
        return f ? f->objectName() : QString("(none)");
    }
    // Types into the emptied field `name` as a user does.
    static void type(LogonDB& d, const char* name, const QString& text) {
        QLineEdit* f = child(d, name);
        f->setFocus();
        f->clear();
        typeText(f, text);
    }
    static void logOnAs(LogonDB& d, const QString& name, const QString& password) {
        type(d, "Username", name);
        type(d, "Password", password);
        click(d, 0);
    }
    // Makes the dialog's service objects stand-ins around real ones, so a
    // test sees what is sent and can bend what comes back. They are made on
    // this test's own service whatever the database entry's server says.
    std::vector<std::shared_ptr<StandInService>>& useStandIns(
        std::function<void(StandInService&)> prepare = {}) {
        MyGlobal::LogonDBInstance().setObjectCreator(
            [this, prepare, server = serverName()](
                const std::string& progId, const std::string&) -> Result<BusinessObjectPtr> {
                auto real = CreateObject(progId, server);
                if (!real.ok())
                    return real.error();
                auto standIn = std::make_shared<StandInService>(real.value());
                if (prepare)
                    prepare(*standIn);
                standIns_.push_back(standIn);
                return BusinessObjectPtr(standIn);
            });
        return standIns_;
    }

private:
    std::vector<std::shared_ptr<StandInService>> standIns_;
};

}  // namespace kest::test
