// The user editor, opened from the Users tab; every test reads back what the
// database holds through the service.

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QWindow>

#include "admin/AdminFixture.h"
#include "editors/frmUser.h"
#include "logon/LogonDB.h"
#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/UpDown.h"

namespace kest::test {
namespace {

class UserEditor : public AdminFixture {
protected:
    frmUser& editor() { return MyGlobal::frmUserInstance(); }
    template <class W>
    W* child(const QString& name) {
        W* w = editor().findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    QLineEdit* txt(UserText i) { return child<QLineEdit>(QString("txtData%1").arg(int(i))); }
    QLabel* lab(UserBound i) { return child<QLabel>(QString("labData%1").arg(int(i))); }
    QCheckBox* check(UserCheck i) { return child<QCheckBox>(QString("Checks%1").arg(int(i))); }
    QRadioButton* option(int i) { return child<QRadioButton>(QString("optPassword%1").arg(i)); }
    QPushButton* command(UserCommand i) {
        return child<QPushButton>(QString("Commands%1").arg(int(i)));
    }
    QDateEdit* picker() { return child<QDateEdit>("DTPicker1"); }
    // Check boxes and option buttons react on their box and caption, at the left.
    void click(QAbstractButton* b) {
        bool checkable = qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b);
        QTest::mouseClick(b, Qt::LeftButton, {},
                          checkable ? QPoint(6, b->height() / 2) : b->rect().center());
    }
    void type(QLineEdit* box, const QString& text) {
        box->selectAll();
        typeText(box, text);
    }
    void tab(int index) {
        auto* tabs = child<QTabBar>("TabStrip1");
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index - 1).center());
    }

    // Opens the user in the editor from the Users tab and runs `script`
    // while the editor is up; the script saves or cancels.
    void edit(int32_t id, const std::function<void()>& script) {
        auto& lv = *window->lvUsers;
        lv.setSelectedItem(lv.findKey(QString("K%1").arg(id)));
        whileModal(&editor(), script, [&] { window->Toolbar1_ButtonClick("Open"); });
    }
    void addNew(const std::function<void()>& script) {
        whileModal(&editor(), script, [&] { window->Toolbar1_ButtonClick("New"); });
    }

    // The user's record as the database now holds it.
    RecordsetPtr stored(int32_t id) {
        auto bo = object();
        std::string db = dsn_;
        auto users = bo->GetTable(db, "Users");
        EXPECT_TRUE(users.ok());
        if (!users.ok())
            return nullptr;
        users.value()->Find("UserID = " + std::to_string(id));
        EXPECT_GT(users.value()->AbsolutePosition(), 0) << id;
        return users.value();
    }
    static Value field(const RecordsetPtr& rs, const char* name) {
        return rs ? rs->Fields(name).Value() : Value();
    }
};

TEST_P(UserEditor, EveryKindOfFieldIsSavedToTheDatabase) {
    int32_t id = addUser({.name = "tina", .password = "p", .security = 2, .failCount = 4});
    open();
    edit(id, [&] {
        EXPECT_EQ(editor().windowTitle(), "Modifying user tina");
        EXPECT_EQ(lab(UserBound::UserID)->text(), QString::number(id));
        EXPECT_EQ(lab(UserBound::LogonFailCount)->text(), "4");
        type(txt(UserText::Name), "tina2");
        type(txt(UserText::Firstname), "Tina");
        type(txt(UserText::Lastname), "Turner");
        child<platform::DataList>("DataList1")->setValue(4);
        click(check(UserCheck::Active));   // was active
        click(check(UserCheck::Expires));  // expires: today + 30
        tab(4);
        type(txt(UserText::Company), "Acme");
        type(txt(UserText::Description), "Tester");
        auto* address = child<QPlainTextEdit>(QString("txtData%1").arg(int(UserText::Address)));
        address->setFocus();
        QTest::keyClicks(address, "1 High Street");
        QTest::keyClick(address, Qt::Key_Return);
        QTest::keyClicks(address, "Springfield");
        type(txt(UserText::Email), "tina@example.com");
        type(txt(UserText::Phone), "+44 1");
        type(txt(UserText::Fax), "+44 2");
        tab(2);
        for (int i = 0; i < 3; ++i)
            click(child<platform::UpDown>("UpDown9")->upButton());
        click(child<platform::UpDown>("UpDown10")->upButton());
        click(child<platform::UpDown>("UpDown11")->upButton());
        click(child<platform::UpDown>("UpDown11")->upButton());
        tab(3);
        click(command(UserCommand::ResetFailureCount));
        EXPECT_EQ(lab(UserBound::LogonFailCount)->text(), "0");
        click(command(UserCommand::Save));
    });
    RecordsetPtr rs = stored(id);
    const std::pair<const char*, std::string> texts[] = {{"Name", "tina2"},
                                                         {"Firstname", "Tina"},
                                                         {"Lastname", "Turner"},
                                                         {"Company", "Acme"},
                                                         {"Description", "Tester"},
                                                         {"Address", "1 High Street\nSpringfield"},
                                                         {"Email", "tina@example.com"},
                                                         {"Phone", "+44 1"},
                                                         {"Fax", "+44 2"}};
    for (const auto& [name, want] : texts)
        EXPECT_EQ(field(rs, name).toText(), want) << name;
    const std::pair<const char*, int> numbers[] = {{"Security", 4},
                                                   {"PasswordLifetime", 3},
                                                   {"PasswordMinLength", 1},
                                                   {"PasswordRemember", 2}};
    for (const auto& [name, want] : numbers)
        EXPECT_EQ(field(rs, name).toInt(), want) << name;
    EXPECT_FALSE(field(rs, "Active").toBool());
    EXPECT_EQ(field(rs, "ExpiryDate").toDouble(), platform::Today() + 30);
    EXPECT_EQ(field(rs, "LogonFailCount").toInt(), 0);
    EXPECT_EQ(field(rs, "UpdatedBy").toText(), "admin");
    EXPECT_NEAR(field(rs, "UpdatedDate").toDouble(), platform::Now(), 60.0 / 86400);
    // Taken to the second.
    double seconds = field(rs, "UpdatedDate").toDouble() * 86400;
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
    EXPECT_EQ(window->lvUsers->text(window->lvUsers->findKey(QString("K%1").arg(id))), "tina2");
}

TEST_P(UserEditor, ExpiryStatesAndColours) {
    double today = platform::Today();
    int32_t never = addUser({.name = "never", .password = "p"});
    int32_t yesterday = addUser({.name = "late", .password = "p", .expiry = today - 1});
    int32_t onToday = addUser({.name = "today", .password = "p", .expiry = today});
    open();
    auto* caption = child<QLabel>(QString("Labels%1").arg(int(UserLabel::ExpiryDate)));
    auto* neverLabel = child<QLabel>("labNever");
    edit(never, [&] {
        EXPECT_FALSE(check(UserCheck::Expires)->isChecked());
        EXPECT_FALSE(picker()->isVisible());
        EXPECT_TRUE(neverLabel->isVisible());
        EXPECT_EQ(caption->text(), "Expires on");
        click(check(UserCheck::Expires));
        EXPECT_TRUE(picker()->isVisible());
        EXPECT_EQ(platform::DayNumber(picker()->date()), today + 30);
        picker()->setDate(platform::DateOf(today + 5));
        click(check(UserCheck::Expires));
        click(check(UserCheck::Expires));  // a set date is kept
        EXPECT_EQ(platform::DayNumber(picker()->date()), today + 5);
        click(check(UserCheck::Expires));  // never expires after all
        click(command(UserCommand::Save));
    });
    EXPECT_EQ(field(stored(never), "ExpiryDate").toDouble(), 0.0);
    edit(yesterday, [&] {
        EXPECT_TRUE(check(UserCheck::Expires)->isChecked());
        EXPECT_EQ(caption->text(), "Expired");
        EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        click(command(UserCommand::Cancel));
    });
    edit(onToday, [&] {
        EXPECT_EQ(caption->text(), "Expires on");
        EXPECT_NE(caption->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        // Active unchecked is red.
        click(check(UserCheck::Active));
        EXPECT_EQ(check(UserCheck::Active)->palette().color(QPalette::ButtonText),
                  QColor(255, 0, 0));
        click(command(UserCommand::Cancel));
    });
}

// The editor opens centred over the main window and tied to it, its
// password boxes show a star for every character, and the up-downs stop at
// their limits.
TEST_P(UserEditor, OpensOverTheMainWindowUpDownsStopAtLimitsAndResetToBlankIsSaved) {
    int32_t id = addUser({.name = "uma", .password = "old"});
    open();
    edit(id, [&] {
        ASSERT_NE(editor().windowHandle(), nullptr);
        EXPECT_EQ(editor().windowHandle()->transientParent(), window->windowHandle());
        // Centred on the main window as far as the screen allows.
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(editor().frameGeometry()));
        const QPoint offset = editor().frameGeometry().center() - window->frameGeometry().center();
        const QRect room = screen.adjusted(editor().width() / 2, editor().height() / 2,
                                           -editor().width() / 2, -editor().height() / 2);
        if (room.contains(window->frameGeometry().center())) {
            EXPECT_LE(offset.manhattanLength(), 16);
        }
        tab(2);
        for (QLineEdit* box : {txt(UserText::NewPassword), txt(UserText::Verify)})
            EXPECT_EQ(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box),
                      '*');
        EXPECT_FALSE(txt(UserText::NewPassword)->isEnabled());
        const std::pair<UserBound, int> limits[] = {{UserBound::PasswordLifetime, 1000},
                                                    {UserBound::PasswordMinLength, 255},
                                                    {UserBound::PasswordRemember, 24}};
        for (const auto& [index, maximum] : limits) {
            auto* arrows = child<platform::UpDown>(QString("UpDown%1").arg(int(index)));
            click(arrows->downButton());
            EXPECT_EQ(lab(index)->text(), "0");
            for (int i = 0; i < maximum + 3; ++i)
                arrows->stepUp();
            click(arrows->upButton());
            EXPECT_EQ(lab(index)->text(), QString::number(maximum));
        }
        click(option(1));
        click(command(UserCommand::Save));
    });
    RecordsetPtr rs = stored(id);
    EXPECT_EQ(field(rs, "PasswordLifetime").toInt(), 1000);
    EXPECT_EQ(field(rs, "PasswordMinLength").toInt(), 255);
    EXPECT_EQ(field(rs, "PasswordRemember").toInt(), 24);
    EXPECT_EQ(field(rs, "Password").toDouble(), 0.0);
    EXPECT_NEAR(field(rs, "PasswordChangeDate").toDouble(), platform::Now(), 60.0 / 86400);
    EXPECT_EQ(logon("uma", ""), -2);
    EXPECT_EQ(logon("uma", "old"), 0);
}

// A password set here logs on typed in either case, through the service
// and through the logon dialog, letters beyond A to Z included.
TEST_P(UserEditor, AChangedPasswordLogsOnInEitherCaseAndTheOldOneNoLonger) {
    struct Case {
        const char* name;
        QString typed, lower;
    };
    const Case cases[] = {
        {"vera", "  New Secret ", "new secret"},
        {"apfel", "Äpfel", "äpfel"},
        {"ole", "ØL", "øl"},
        {"strasse", "STRAßE", "straße"},
        {"sofia", "ΣΟΦΊΑ", "σοφία"},
        {"ilse", "İSTANBUL", QString("İSTANBUL").toLower()},
    };
    std::vector<int32_t> ids;
    for (const Case& c : cases)
        ids.push_back(addUser({.name = c.name, .password = "old"}));
    open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int32_t id = ids[i];
        SCOPED_TRACE(c.name);
        edit(id, [&] {
            tab(2);
            click(option(2));
            EXPECT_TRUE(txt(UserText::NewPassword)->isEnabled());
            type(txt(UserText::NewPassword), c.typed);
            type(txt(UserText::Verify), c.lower);
            click(command(UserCommand::Save));
        });
        EXPECT_TRUE(boxes->shown().empty());
        EXPECT_NE(field(stored(id), "Password").toDouble(), 0.0);
        for (const QString& typed : {c.typed, c.lower})
            EXPECT_EQ(logon(c.name, typed.trimmed().toStdString()), -1) << typed.toStdString();
        EXPECT_EQ(logon(c.name, "old"), 0);
    }
    window.reset();
    MyGlobal::Reset();
    storeTestDatabase();
    for (const Case& c : cases) {
        boxes->answer(platform::OK);  // the failure with "old" above
        int32_t result = tryToLogon([&](LogonDB& d) {
            auto* user = d.findChild<QLineEdit*>("Username");
            user->clear();
            typeText(user, c.name);
            typeText(d.findChild<QLineEdit*>("Password"), c.typed);
            QTest::keyClick(d.findChild<QLineEdit*>("Password"), Qt::Key_Return);
        });
        EXPECT_EQ(result, 1) << c.name;
    }
}

// A refused entry writes nothing, and the next opening, of another user,
// starts again with "do nothing to the password".
TEST_P(UserEditor, EntriesThatDoNotVerifyAreRefusedAndNothingIsWritten) {
    int32_t id = addUser({.name = "wim", .password = "old"});
    int32_t other = addUser({.name = "zora", .password = "q"});
    open();
    boxes->answer(platform::OK);
    edit(id, [&] {
        tab(2);
        click(option(2));
        type(txt(UserText::NewPassword), "abc");
        type(txt(UserText::Verify), "abd");
        type(txt(UserText::Name), "wim2");
        click(command(UserCommand::Save));
        EXPECT_TRUE(editor().isVisible());
        EXPECT_EQ(boxes->lastPrompt(), "Password does not verify, please try again");
        EXPECT_EQ(boxes->shown().back().style, platform::mb::Exclamation);
        EXPECT_EQ(txt(UserText::Verify)->text(), "abd");
        click(command(UserCommand::Cancel));
    });
    EXPECT_EQ(field(stored(id), "Name").toText(), "wim");
    EXPECT_EQ(logon("wim", "old"), -1);
    edit(other, [&] {
        EXPECT_TRUE(option(0)->isChecked());
        EXPECT_TRUE(txt(UserText::NewPassword)->text().isEmpty());
        EXPECT_TRUE(txt(UserText::Verify)->text().isEmpty());
        EXPECT_FALSE(txt(UserText::NewPassword)->isEnabled());
        click(command(UserCommand::Save));
    });
    EXPECT_EQ(logon("zora", "q"), -1);
}

TEST_P(UserEditor, ANewUserSavedWithoutInputGetsTheDefaults) {
    open();
    int32_t before = static_cast<int32_t>(scalar("SELECT MAX(UserID) FROM Users"));
    addNew([&] {
        EXPECT_EQ(editor().windowTitle(), "Adding new user");
        EXPECT_EQ(lab(UserBound::LogonFailCount)->text(), "0");
        click(command(UserCommand::Save));
    });
    int32_t id = static_cast<int32_t>(scalar("SELECT MAX(UserID) FROM Users"));
    ASSERT_GT(id, before);
    RecordsetPtr rs = stored(id);
    EXPECT_EQ(field(rs, "Security").toInt(), 0);
    EXPECT_FALSE(field(rs, "Active").toBool());
    EXPECT_EQ(field(rs, "ExpiryDate").toDouble(), 0.0);
    EXPECT_EQ(field(rs, "LogonFailCount").toInt(), 0);
    EXPECT_EQ(field(rs, "CreatedBy").toText(), "admin");
    EXPECT_EQ(field(rs, "UpdatedBy").toText(), "admin");
    EXPECT_EQ(field(rs, "CreatedDate").toDouble(), field(rs, "UpdatedDate").toDouble());
    EXPECT_NE(window->lvUsers->findKey(QString("K%1").arg(id)), platform::ListView::kNoItem);
}

// Every way of leaving without Save, pressed after an earlier Save in the
// same run: nothing is written, no password is blanked, no user is added.
TEST_P(UserEditor, EscCancelAndTheCloseBoxWriteNothingAfterAnEarlierSave) {
    struct Way {
        const char* name;
        std::function<void()> press;
    };
    const Way ways[] = {
        {"Esc", [this] { QTest::keyClick(&editor(), Qt::Key_Escape); }},
        {"Cancel", [this] { click(command(UserCommand::Cancel)); }},
        {"close box", [this] { editor().close(); }},
    };
    int32_t id = addUser({.name = "yves", .password = "p", .failCount = 2});
    const double password = field(stored(id), "Password").toDouble();
    open();
    frmUser* first = &editor();
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        edit(id, [&] { click(command(UserCommand::Save)); });  // Confirmed is now true
        const int64_t users = scalar("SELECT COUNT(*) FROM Users");
        edit(id, [&] {
            type(txt(UserText::Firstname), "Changed");
            tab(2);
            click(option(1));  // reset to blank
            tab(3);
            click(command(UserCommand::ResetFailureCount));
            way.press();
        });
        addNew([&] {
            type(txt(UserText::Name), "zescaped");
            way.press();
        });
        RecordsetPtr rs = stored(id);
        EXPECT_EQ(field(rs, "Firstname").toText(), "First yves");
        EXPECT_EQ(field(rs, "LogonFailCount").toInt(), 2);
        EXPECT_EQ(field(rs, "Password").toDouble(), password);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users"), users);
        // Nothing was left pending to go out with the next batch either.
        MyGlobal::rsUsers->SetFilter(1);
        EXPECT_EQ(MyGlobal::rsUsers->RecordCount(), 0);
        MyGlobal::rsUsers->SetFilter(0);
    }
    EXPECT_EQ(&editor(), first);
    EXPECT_EQ(editor().loadCount(), 1);
    EXPECT_TRUE(boxes->shown().empty());
}

// A level that is empty or not in the list selects nothing and is kept on
// Save, whatever the user opened before had.
TEST_P(UserEditor, AnEmptyOrUnlistedSecurityLevelIsKeptOnSave) {
    int32_t four = addUser({.name = "four", .password = "p", .security = 4});
    auto db = direct();
    const std::pair<const char*, const char*> odd[] = {{"empty", "NULL"}, {"odd", "3"}};
    std::vector<int32_t> ids;
    for (const auto& [name, level] : odd) {
        ids.push_back(addUser({.name = name, .password = "p"}));
        ASSERT_TRUE(db->execute(std::string("UPDATE Users SET Security = ") + level +
                                " WHERE UserID = " + std::to_string(ids.back()))
                        .ok());
    }
    open();
    auto* levels = child<platform::DataList>("DataList1");
    edit(four, [&] {
        EXPECT_EQ(levels->value(-1), 4);
        click(command(UserCommand::Save));
    });
    for (int32_t id : ids) {
        edit(id, [&] {
            EXPECT_EQ(levels->value(-1), -1);
            EXPECT_TRUE(levels->selectedItems().isEmpty());
            type(txt(UserText::Firstname), "Saved");
            click(command(UserCommand::Save));
        });
    }
    EXPECT_TRUE(field(stored(ids[0]), "Security").isNull());
    EXPECT_EQ(field(stored(ids[1]), "Security").toInt(), 3);
    EXPECT_EQ(field(stored(ids[1]), "Firstname").toText(), "Saved");
}

INSTANTIATE_TEST_SUITE_P(Modes, UserEditor, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
