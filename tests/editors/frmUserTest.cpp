// The user editor, opened from the Users tab; every test reads back what the
// database holds.

#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextBrowser>
#include <QToolButton>
#include <QWindow>

#include "admin/AdminFixture.h"
#include "editors/frmUser.h"
#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/Help.h"
#include "platform/UpDown.h"

namespace kest::test {
namespace {

const QColor kRed(255, 0, 0);

class UserEditor : public AdminFixture {
protected:
    frmUser& editor() { return MyGlobal::frmUserInstance(); }
    // The editor's child `name`, or of a control array `name` followed by `i`.
    template <class W>
    W* child(const QString& name, int i = -1) {
        return in<W>(&editor(), i < 0 ? name : name + QString::number(i));
    }
    QLineEdit* txt(UserText i) { return child<QLineEdit>("txtData", int(i)); }
    QLabel* lab(UserBound i) { return child<QLabel>("labData", int(i)); }
    QCheckBox* check(UserCheck i) { return child<QCheckBox>("Checks", int(i)); }
    QRadioButton* option(int i) { return child<QRadioButton>("optPassword", i); }
    QPushButton* command(UserCommand i) { return child<QPushButton>("Commands", int(i)); }
    platform::UpDown* arrows(UserBound i) { return child<platform::UpDown>("UpDown", int(i)); }
    QDateEdit* picker() { return child<QDateEdit>("DTPicker1"); }
    void tab(int index) {
        auto* tabs = child<QTabBar>("TabStrip1");
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index - 1).center());
    }
    // Opens the user in the editor from the Users tab (a new one for id 0)
    // and runs `script` while the editor is up; the script saves or cancels.
    void edit(int32_t id, const std::function<void()>& script) {
        if (id)
            window->lvUsers->setSelectedItem(row(*window->lvUsers, id));
        whileModal(&editor(), script, [&] { window->Toolbar1_ButtonClick(id ? "Open" : "New"); });
    }
    // A field of the user as the database holds it, "" for a Null.
    std::string field(int32_t id, const std::string& name) {
        return text("SELECT COALESCE(" + name +
                    ", '') FROM Users WHERE UserID = " + std::to_string(id));
    }
    double number(int32_t id, const char* name) {
        return QString::fromStdString(field(id, name)).toDouble();
    }
    std::string texts(int32_t id, std::initializer_list<const char*> names) {
        std::string out;
        for (const char* name : names)
            out += field(id, name) + "|";
        return out;
    }
    using Edit = std::vector<std::pair<const char*, const char*>>;
    // Another administrator saves the user as the editor does, through a
    // service object of its own on the same service; no fields deletes it.
    void otherSaves(int32_t id, const Edit& fields) {
        BusinessObjectPtr other = object();
        auto got = other->GetTable(dsn_, "Users");
        ASSERT_TRUE(got.ok());
        RecordsetPtr rs = got.value();
        rs->Find("UserID = " + std::to_string(id));
        if (fields.empty())
            rs->Delete();
        for (const auto& [name, value] : fields)
            rs->Fields(name).SetValue(Value(value));
        if (!fields.empty()) {
            rs->Fields("UpdatedBy").SetValue(Value("ann"));
            rs->Fields("UpdatedDate").SetValue(Value(Date{platform::Now()}));
            rs->Update();
        }
        std::string table = "Users";
        rs->SetFilter(1);
        auto sent = other->UpdateRS(dsn_, rs, table);
        ASSERT_TRUE(sent.ok() && sent.value() == 1);
    }
};

// Every kind of field is saved. The editor opens on the screen, tied to and
// centred over the main window, its password boxes show a star for every character,
// the up-downs stop at their limits and a reset to blank is saved.
TEST_P(UserEditor, EveryKindOfFieldIsSavedAndUpDownsStopAtLimitsAndResetToBlankIsSaved) {
    int32_t uma = addUser({.name = "uma", .password = "old"});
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
        auto* address = child<QPlainTextEdit>("txtData", int(UserText::Address));
        address->setFocus();
        QTest::keyClicks(address, "1 High Street");
        QTest::keyClick(address, Qt::Key_Return);
        QTest::keyClicks(address, "Springfield");
        type(txt(UserText::Email), "tina@example.com");
        type(txt(UserText::Phone), "+44 1");
        type(txt(UserText::Fax), "+44 2");
        tab(2);
        for (auto [index, clicks] : {std::pair{UserBound::PasswordLifetime, 3},
                                     {UserBound::PasswordMinLength, 1},
                                     {UserBound::PasswordRemember, 2}})
            for (int i = 0; i < clicks; ++i)
                click(arrows(index)->upButton());
        tab(3);
        click(command(UserCommand::ResetFailureCount));
        EXPECT_EQ(lab(UserBound::LogonFailCount)->text(), "0");
        click(command(UserCommand::Save));
    });
    EXPECT_EQ(texts(id, {"Name", "Firstname", "Lastname", "Company", "Description", "Address",
                         "Email", "Phone", "Fax", "Security", "PasswordLifetime",
                         "PasswordMinLength", "PasswordRemember", "LogonFailCount", "UpdatedBy"}),
              "tina2|Tina|Turner|Acme|Tester|1 High Street\nSpringfield|tina@example.com|+44 1|"
              "+44 2|4|3|1|2|0|admin|");
    EXPECT_FALSE(number(id, "Active"));
    EXPECT_EQ(number(id, "ExpiryDate"), platform::Today() + 30);
    // Taken to the second.
    const double updated = number(id, "UpdatedDate");
    EXPECT_NEAR(updated, platform::Now(), 60.0 / 86400);
    EXPECT_NEAR(updated * 86400, std::round(updated * 86400), 1e-3);

    edit(uma, [&] {
        ASSERT_NE(editor().windowHandle(), nullptr);
        EXPECT_EQ(editor().windowHandle()->transientParent(), window->windowHandle());
        // Centred on the main window as far as the screen allows.
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(editor().frameGeometry()));
        const QPoint offset = editor().frameGeometry().center() - window->frameGeometry().center();
        const QRect room = screen.adjusted(editor().width() / 2, editor().height() / 2,
                                           -editor().width() / 2, -editor().height() / 2);
        EXPECT_TRUE(!room.contains(window->frameGeometry().center()) ||
                    offset.manhattanLength() <= 16);
        tab(2);
        for (QLineEdit* box : {txt(UserText::NewPassword), txt(UserText::Verify)})
            EXPECT_EQ(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box),
                      '*');
        for (auto [index, maximum] : {std::pair{UserBound::PasswordLifetime, 1000},
                                      {UserBound::PasswordMinLength, 255},
                                      {UserBound::PasswordRemember, 24}}) {
            click(arrows(index)->downButton());
            EXPECT_EQ(lab(index)->text(), "0");
            for (int i = 0; i < maximum + 3; ++i)
                arrows(index)->stepUp();
            click(arrows(index)->upButton());  // stays at the maximum, read back below
        }
        click(option(1));
        click(command(UserCommand::Save));
    });
    EXPECT_EQ(texts(uma, {"PasswordLifetime", "PasswordMinLength", "PasswordRemember"}),
              "1000|255|24|");
    EXPECT_EQ(number(uma, "Password"), 0.0);
    EXPECT_NEAR(number(uma, "PasswordChangeDate"), platform::Now(), 60.0 / 86400);
    EXPECT_EQ(logon("uma", ""), -2);
    EXPECT_EQ(logon("uma", "old"), 0);
}

// A date set and unticked again is kept while the editor is up; past dates
// show "Expired" in red, as does an inactive account's box; an empty expiry
// means never, and cancelled leaves nothing for F5 to find pending. A
// security level that is empty or not in the list selects nothing and is
// kept on Save, whatever the user opened before had.
TEST_P(UserEditor, ExpiryStatesColoursAnEmptyExpiryCancelledAndEmptyOrUnlistedSecurityKept) {
    const double today = platform::Today();
    int32_t never = addUser({.name = "never", .password = "p"});
    int32_t yesterday = addUser({.name = "late", .password = "p", .expiry = today - 1});
    int32_t onToday = addUser({.name = "today", .password = "p", .expiry = today});
    int32_t empty = addUser({.name = "empty", .password = "p"});
    int32_t odd = addUser({.name = "odd", .password = "p", .security = 3});
    sql("UPDATE Users SET Security = NULL, ExpiryDate = NULL WHERE UserID = " +
        std::to_string(empty));
    open();
    auto* caption = child<QLabel>("Labels", int(UserLabel::ExpiryDate));
    edit(never, [&] {
        EXPECT_FALSE(check(UserCheck::Expires)->isChecked());
        EXPECT_FALSE(picker()->isVisible());
        EXPECT_TRUE(child<QLabel>("labNever")->isVisible());
        click(check(UserCheck::Expires));
        EXPECT_TRUE(picker()->isVisible());
        picker()->setDate(platform::DateOf(today + 5));
        click(check(UserCheck::Expires));
        click(check(UserCheck::Expires));  // a set date is kept
        EXPECT_EQ(platform::DayNumber(picker()->date()), today + 5);
        click(check(UserCheck::Expires));  // never expires after all
        click(command(UserCommand::Save));
    });
    EXPECT_EQ(number(never, "ExpiryDate"), 0.0);
    for (auto [id, text, red] : {std::tuple{yesterday, "Expired", true},
                                 {onToday, "Expires on", false},
                                 {empty, "Expires on", false}})
        edit(id, [&] {
            EXPECT_EQ(caption->text(), text);
            EXPECT_EQ(caption->palette().color(QPalette::WindowText) == kRed, red);
            click(check(UserCheck::Active));  // unchecked is red
            EXPECT_EQ(check(UserCheck::Active)->palette().color(QPalette::ButtonText), kRed);
            click(command(UserCommand::Cancel));
        });
    QTest::keyClick(window->lvUsers, Qt::Key_F5);  // a box would fail the test
    EXPECT_EQ(pending(MyGlobal::rsUsers), 0);
    auto* levels = child<platform::DataList>("DataList1");
    for (auto [id, level] : {std::pair{never, 8}, {empty, -1}, {odd, -1}})
        edit(id, [&] {
            EXPECT_EQ(levels->value(-1), level);
            EXPECT_EQ(levels->selectedItems().isEmpty(), level < 0);
            type(txt(UserText::Firstname), "Saved");
            click(command(UserCommand::Save));
        });
    EXPECT_EQ(field(empty, "Security"), "");
    EXPECT_EQ(texts(odd, {"Security", "Firstname"}), "3|Saved|");
}

// A password set here logs on typed in either case, through the service
// and through the logon dialog, letters beyond A to Z included. An entry
// that does not verify is refused and writes nothing, and the next opening,
// of another user, starts again with "do nothing to the password".
TEST_P(UserEditor, AChangedPasswordLogsOnInEitherCaseAndTheOldOneNoLonger) {
    const struct {
        const char* name;
        QString typed, lower;
    } cases[] = {
        {"vera", "  New Secret ", "new secret"},
        {"apfel", "Äpfel", "äpfel"},
        {"ole", "ØL", "øl"},
        {"strasse", "STRAßE", "straße"},
        {"sofia", "ΣΟΦΊΑ", "σοφία"},
        {"ilse", "İSTANBUL", QString("İSTANBUL").toLower()},
    };
    std::vector<int32_t> ids;
    for (const auto& c : cases)
        ids.push_back(addUser({.name = c.name, .password = "old"}));
    open();
    boxes->answer(platform::OK);
    edit(ids.back(), [&] {
        tab(2);
        click(option(2));
        type(txt(UserText::NewPassword), "abc");
        type(txt(UserText::Verify), "abd");
        type(txt(UserText::Name), "wim2");
        click(command(UserCommand::Save));
        EXPECT_EQ(boxes->lastPrompt(), "Password does not verify, please try again");
        EXPECT_EQ(boxes->shown().back().style, platform::mb::Exclamation);
        EXPECT_EQ(txt(UserText::Verify)->text(), "abd");
        click(command(UserCommand::Cancel));
    });
    EXPECT_EQ(field(ids.back(), "Name"), "ilse");
    EXPECT_EQ(logon("ilse", "old"), -1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        edit(ids[i], [&] {
            tab(2);
            EXPECT_TRUE(option(0)->isChecked());
            EXPECT_EQ(txt(UserText::NewPassword)->text() + txt(UserText::Verify)->text(), "");
            EXPECT_FALSE(txt(UserText::NewPassword)->isEnabled());
            click(option(2));
            type(txt(UserText::NewPassword), c.typed);
            type(txt(UserText::Verify), c.lower);
            click(command(UserCommand::Save));
        });
        for (const QString& typed : {c.typed, c.lower})
            EXPECT_EQ(logon(c.name, typed.trimmed().toStdString()), -1) << typed.toStdString();
        EXPECT_EQ(logon(c.name, "old"), 0);
    }
    window.reset();
    MyGlobal::Reset();
    for (const auto& c : cases) {
        boxes->answer(platform::OK);  // the failure with "old" above
        EXPECT_EQ(tryToLogon([&](LogonDB& d) { logOn(d, c.name, c.typed); }), 1) << c.name;
    }
}

// Every way of leaving without Save, pressed after an earlier Save in the
// same run: nothing is written, no password is blanked, no user is added.
// Save alone adds a user with the defaults, its row selected.
TEST_P(UserEditor, EscCancelAndTheCloseBoxWriteNothingAfterAnEarlierSave) {
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Esc", [this] { QTest::keyClick(&editor(), Qt::Key_Escape); }},
        {"Cancel", [this] { click(command(UserCommand::Cancel)); }},
        {"close box", [this] { editor().close(); }},
    };
    int32_t id = addUser({.name = "yves", .password = "p", .failCount = 2});
    const double password = number(id, "Password");
    open();
    for (const auto& [way, leave] : ways) {
        SCOPED_TRACE(way);
        edit(id, [&] { click(command(UserCommand::Save)); });  // Confirmed is now true
        const int64_t users = scalar("SELECT COUNT(*) FROM Users");
        edit(id, [&] {
            type(txt(UserText::Firstname), "Changed");
            tab(2);
            click(option(1));  // reset to blank
            tab(3);
            click(command(UserCommand::ResetFailureCount));
            leave();
        });
        edit(0, [&] {
            type(txt(UserText::Name), "zescaped");
            leave();
        });
        EXPECT_EQ(texts(id, {"Firstname", "LogonFailCount"}), "First yves|2|");
        EXPECT_EQ(number(id, "Password"), password);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users"), users);
        EXPECT_EQ(pending(MyGlobal::rsUsers), 0);
    }

    // A new user saved without input gets the defaults.
    const int64_t before = scalar("SELECT MAX(UserID) FROM Users");
    edit(0, [&] {
        EXPECT_EQ(editor().windowTitle(), "Adding new user");
        click(command(UserCommand::Save));
    });
    const auto added = static_cast<int32_t>(scalar("SELECT MAX(UserID) FROM Users"));
    ASSERT_GT(added, before);
    EXPECT_EQ(texts(added, {"Security", "LogonFailCount", "CreatedBy", "UpdatedBy"}),
              "0|0|admin|admin|");
    EXPECT_FALSE(number(added, "Active"));
    EXPECT_EQ(number(added, "ExpiryDate"), 0.0);
    EXPECT_EQ(number(added, "CreatedDate"), number(added, "UpdatedDate"));
    EXPECT_EQ(window->lvUsers->key(window->lvUsers->selectedItem()), QString("K%1").arg(added));
}

// Another administrator saves the user while it is open here. Other
// fields: both edits are stored and shown. The same field: the refusal is
// shown over the main window while the list shows what is stored, and the
// editor comes back with the field's three values side by side; each choice
// is saved with the other field typed kept. Deleted: the message says so.
TEST_P(UserEditor, TwoAdministratorsOnOneUserAClashIsSettledByChoiceAndNothingTypedIsLost) {
    enum { None, Mine, Theirs, Gone };
    const std::tuple<const char*, Edit, int, const char*> cases[] = {
        {"other", {{"Company", "Alpha"}, {"Firstname", "Al"}}, None, "Alpha|Al|Bo|555|admin|"},
        {"mine", {{"Firstname", "Alpha"}}, Mine, "|Beta|Bo|555|admin|"},
        {"theirs", {{"Firstname", "Alpha"}}, Theirs, "|Alpha|Bo|555|admin|"},
        {"gone", {}, Gone, "(none)|(none)|(none)|(none)|(none)|"},
    };
    open();
    for (const auto& [name, theirs, choice, stored] : cases) {
        SCOPED_TRACE(name);
        const int32_t id = addUser({.name = name, .password = "p"});
        press(window.get(), "Refresh");
        otherSaves(id, theirs);
        if (choice != None)
            boxes->answer(platform::OK, [&, name = std::string(name)] {
                EXPECT_EQ(boxes->shown().back().over, window.get());
                const ListView::ListItem item = row(*window->lvUsers, id);
                EXPECT_TRUE(choice == Gone ||
                            window->lvUsers->subItem(item, 2).toStdString() == "First " + name);
            });
        if (choice == Mine || choice == Theirs)
            whenBack(&editor(), [&] {
                EXPECT_TRUE(child<QGroupBox>("clashBox")->isVisible());
                auto* mine = child<QRadioButton>("clashMineFirstname");
                auto* other = child<QRadioButton>("clashTheirsFirstname");
                EXPECT_EQ(mine->text() + "|" + other->text() + "|" +
                              child<QLabel>("clashBaseFirstname")->text(),
                          "Beta|Alpha|First " + QString(name));
                EXPECT_EQ(txt(UserText::Firstname)->text() + txt(UserText::Phone)->text(),
                          "Beta555");
                EXPECT_FALSE(command(UserCommand::Save)->isEnabled());
                click(choice == Mine ? mine : other);
                EXPECT_EQ(txt(UserText::Firstname)->text(), choice == Mine ? "Beta" : "Alpha");
                click(command(UserCommand::Save));
            });
        edit(id, [&] {
            type(txt(UserText::Firstname), choice == None ? "First " + QString(name) : "Beta");
            type(txt(UserText::Lastname), "Bo");
            tab(4);
            type(txt(UserText::Phone), "555");
            click(command(UserCommand::Save));
        });
        EXPECT_TRUE(cameBack());
        EXPECT_EQ(texts(id, {"Company", "Firstname", "Lastname", "Phone", "UpdatedBy"}), stored);
        for (bool refreshed : {false, true}) {
            if (refreshed)
                QTest::keyClick(window->lvUsers, Qt::Key_F5);
            const ListView::ListItem item = row(*window->lvUsers, id);
            EXPECT_EQ(item != ListView::kNoItem, choice != Gone);
            EXPECT_TRUE(item == ListView::kNoItem ||
                        window->lvUsers->subItem(item, 2) + "|" +
                                window->lvUsers->subItem(item, 3) ==
                            QString::fromStdString(field(id, "Firstname")) + "|Bo");
        }
        EXPECT_EQ(boxes->lastPrompt().contains("no longer exists"), choice == Gone);
    }
}

// What the Events tab shows after a refresh: one event for the save naming
// the administrator, the user and each field before and after, and one
// event for 999 events deleted at once. (That no password or its code ever
// reaches an event is the service tests' to check.)
TEST_P(UserEditor, SavesShowInTheEventsTabWithBeforeAndAfterAndDeletedEventsCounted) {
    const int32_t id = addUser({.name = "jdoe", .password = "p", .security = 4});
    sql("UPDATE Users SET Company = 'Acme' WHERE UserID = " + std::to_string(id));
    std::string old;
    for (int i = 1; i <= 999; ++i)
        old += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'Logon', " +
               std::to_string(45000 + i) + ", 1, 'old')";
    sql("DELETE FROM Events");
    sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES " + old);
    open();
    edit(id, [&] {
        tab(4);
        type(txt(UserText::Company), "Acme Ltd");
        child<platform::DataList>("DataList1")->setValue(8);
        click(command(UserCommand::Save));
    });
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    ListView& events = *window->lvEvents;
    auto shown = [&](const QString& part) {
        QStringList out;
        for (int p = 0; p < events.count(); ++p)
            if (events.subItem(events.itemAt(p), 3).contains(part))
                out << events.text(events.itemAt(p)) + "|" + events.subItem(events.itemAt(p), 3);
        return out;
    };
    EXPECT_TRUE(shown("Security").isEmpty());
    QTest::keyClick(&events, Qt::Key_F5);
    const QStringList changed = shown("Company");
    ASSERT_EQ(changed.size(), 1) << changed.join("\n").toStdString();
    for (const QString part :
         {"Rights widened|", "'jdoe' changed by admin", "Acme' → 'Acme Ltd'", "Security: 4 → 8"})
        EXPECT_TRUE(changed[0].contains(part)) << changed[0].toStdString();

    for (int i = 1; i <= 999; ++i)
        events.setSelectedItem(row(events, i), true);
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    press(window.get(), "Refresh");
    EXPECT_EQ(shown("old").size(), 0);
    EXPECT_EQ(
        shown("events deleted"),
        QStringList("Events deleted|999 events deleted by admin, dated 2023-03-16 00:00:00 to "
                    "2025-12-08 00:00:00"));
}

INSTANTIATE_TEST_SUITE_P(Modes, UserEditor, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
