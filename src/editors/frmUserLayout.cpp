/*
 * Builds every control of the user editor and lays them out. Each control is created and gets an
 * object name that carries its index, such as Labels3, txtData7 or labData0. It is stored in its
 * member array at the same enum value. A control that shows a column also gets that column's name
 * in the DataField property, which ShowValue matches on. The four pages are grids stacked in one
 * cell under the tab bar, and the clash box sits hidden between them and the buttons. Signals go
 * straight to the named handlers, and no data is filled in here.
 */
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QVBoxLayout>
#include <utility>

#include "editors/frmUser.h"
#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/Text.h"
#include "platform/UpDown.h"
#include "platform/Windows.h"

// The layout of the user editor: its pages and their controls, each control
// under the index the window is specified with. Positions are set in code, as
// in every window, so that one layout discipline serves them all.
namespace kest {

namespace {

// The Address box takes no more than its field holds.
constexpr int kAddressLimit = 255;

}  // namespace

void frmUser::buildWindow() {
    using L = UserLabel;
    using B = UserBound;
    using T = UserText;
    auto makeLabel = [this](L index, const QString& caption) {
        auto* l = new QLabel(caption);
        // The index in the name equals the enum value: UserLabel::Company, which is 24, becomes
        // Labels24.
        l->setObjectName(QString("Labels%1").arg(static_cast<int>(index)));
        Labels[static_cast<std::size_t>(index)] = l;
        return l;
    };
    auto makeText = [this](T index, const char* field) {
        auto* e = new QLineEdit;
        e->setObjectName(QString("txtData%1").arg(static_cast<int>(index)));
        // ShowValue puts a column's value into the control whose property holds that column's
        // name.
        e->setProperty(kDataField, QString(field));
        e->setMinimumWidth(220);
        txtData[static_cast<std::size_t>(index)] = e;
        return e;
    };
    auto makeBound = [this](B index, const char* field) {
        auto* l = new QLabel;
        l->setObjectName(QString("labData%1").arg(static_cast<int>(index)));
        l->setProperty(kDataField, QString(field));
        l->setFrameShape(QFrame::StyledPanel);
        l->setFrameShadow(QFrame::Sunken);
        l->setMinimumWidth(160);
        // Shown values are read-only but can still be selected and copied.
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        labData[static_cast<std::size_t>(index)] = l;
        return l;
    };
    // Frames is indexed by UserPage, which starts at 1, so Frames[0] is never set here and stays
    // null.
    auto page = [this](UserPage index, const char* name) {
        auto* f = new QWidget;
        f->setObjectName(QString("Frames%1").arg(static_cast<int>(index)));
        f->setAccessibleName(name);
        Frames[static_cast<std::size_t>(index)] = f;
        return new QGridLayout(f);
    };
    // Caption and control side by side, one row each from `row` on; a row
    // without a caption has its control alone. Returns the next free row.
    auto addRows = [](QGridLayout* grid, int row,
                      std::initializer_list<std::pair<QLabel*, QWidget*>> rows) {
        for (const auto& [caption, control] : rows) {
            if (caption != nullptr)
                grid->addWidget(caption, row, 0);
            grid->addWidget(control, row++, 1);
        }
        // Callers put the row stretch on the returned row, which keeps the filled rows packed at
        // the top.
        return row;
    };
    auto makeButton = [this](UserCommand index, const char* caption) {
        auto* button = new QPushButton(caption);
        button->setObjectName(QString("Commands%1").arg(static_cast<int>(index)));
        Commands[static_cast<std::size_t>(index)] = button;
        return button;
    };

    TabStrip1 = new QTabBar;
    TabStrip1->setObjectName("TabStrip1");
    // There are five tabs, each with a tooltip; addTab returns the index that setTabToolTip needs.
    const char* const tabs[][2] = {{"Account", "Account information for the user"},
                                   {"Password", "Password information for the user"},
                                   {"History", "History of the account"},
                                   {"Details", "Details of user"},
                                   {"Additional", "Additional user details"}};
    for (const auto& t : tabs)
        TabStrip1->setTabToolTip(TabStrip1->addTab(t[0]), t[1]);

    // Account
    QGridLayout* account = page(UserPage::Account, "Account");
    addRows(account, 0,
            {{makeLabel(L::Name, "Name"), makeText(T::Name, "Name")},
             {makeLabel(L::Firstname, "Firstname"), makeText(T::Firstname, "Firstname")},
             {makeLabel(L::Lastname, "Lastname"), makeText(T::Lastname, "Lastname")},
             {makeLabel(L::UserID, "UserID"), makeBound(B::UserID, "UserID")}});
    // The caption aligns to the top of the taller list beside it.
    account->addWidget(makeLabel(L::Security, "Security"), 4, 0, Qt::AlignTop);
    DataList1 = new platform::DataList;
    DataList1->setObjectName("DataList1");
    DataList1->setMaximumHeight(96);
    account->addWidget(DataList1, 4, 1);
    const char* const checks[] = {"Active", "Expires"};
    // Checks0 is Active and Checks1 is Expires, on rows 5 and 6, in the order UserCheck gives
    // them.
    for (int i = 0; i < 2; ++i) {
        Checks[static_cast<std::size_t>(i)] = new QCheckBox(checks[i]);
        Checks[static_cast<std::size_t>(i)]->setObjectName(QString("Checks%1").arg(i));
        account->addWidget(Checks[static_cast<std::size_t>(i)], 5 + i, 1);
    }
    account->addWidget(makeLabel(L::ExpiryDate, "Expiry date"), 7, 0);
    DTPicker1 = new QDateEdit;
    DTPicker1->setObjectName("DTPicker1");
    DTPicker1->setCalendarPopup(true);
    // The picker's lowest date is the one platform::DateOf returns for 0.
    DTPicker1->setMinimumDate(platform::DateOf(0));
    DTPicker1->setDisplayFormat("yyyy-MM-dd");
    labNever = new QLabel("Never expires");
    labNever->setObjectName("labNever");
    // "Never expires" lies exactly under the picker, seen when it is hidden.
    account->addWidget(labNever, 7, 1);
    // It is added after labNever, so in the shared cell the picker lies on top.
    account->addWidget(DTPicker1, 7, 1);
    account->setRowStretch(8, 1);

    // Password
    QGridLayout* password = page(UserPage::Password, "Password");
    const char* const choices[] = {"Do nothing to password", "Reset password to blank",
                                   "Change password to ..."};
    // optPassword0 to optPassword2 are, in order, keep, reset to blank and change.
    for (int i = 0; i < 3; ++i) {
        optPassword[static_cast<std::size_t>(i)] = new QRadioButton(choices[i]);
        optPassword[static_cast<std::size_t>(i)]->setObjectName(QString("optPassword%1").arg(i));
        password->addWidget(optPassword[static_cast<std::size_t>(i)], i, 0, 1, 3);
        // toggled fires for the button turned off and again for the one turned on, so one switch
        // calls optPassword_Click twice.
        connect(optPassword[static_cast<std::size_t>(i)], &QRadioButton::toggled, this,
                [this] { optPassword_Click(); });
    }
    password->addWidget(makeLabel(L::NewPassword, "New password"), 3, 0);
    password->addWidget(makeText(T::NewPassword, ""), 3, 1, 1, 2);
    password->addWidget(makeLabel(L::Verify, "Verify"), 4, 0);
    password->addWidget(makeText(T::Verify, ""), 4, 1, 1, 2);
    for (QLineEdit* box : {text(T::NewPassword), text(T::Verify)}) {
        // The password boxes get no column name: the invalid property reads as an empty string,
        // which matches no named field in ShowValue.
        box->setProperty(kDataField, QVariant());
        platform::MakePasswordBox(box);
    }
    password->addWidget(makeLabel(L::PasswordChangeDate, "Password change date"), 5, 0);
    password->addWidget(makeBound(B::PasswordChangeDate, "PasswordChangeDate"), 5, 1, 1, 2);
    struct Counter {
        B index;
        L label;
        const char* caption;
        const char* field;
        int maximum;
    };
    // These are the upper limits of the arrows: lifetime up to 1000 days, length up to 255 and
    // remembered passwords up to 24; the lower limit is 0.
    const Counter counters[] = {{B::PasswordLifetime, L::PasswordLifetime,
                                 "Password lifetime (days)", "PasswordLifetime", 1000},
                                {B::PasswordMinLength, L::PasswordMinLength,
                                 "Minimum password length", "PasswordMinLength", 255},
                                {B::PasswordRemember, L::PasswordRemember,
                                 "Remember password count", "PasswordRemember", 24}};
    int row = 6;
    for (const Counter& c : counters) {
        password->addWidget(makeLabel(c.label, c.caption), row, 0);
        QLabel* value = makeBound(c.index, c.field);
        password->addWidget(value, row, 1);
        // The arrows are tied to the label that shows their value. UpDown is filled only at these
        // three UserBound indexes and the rest stay null, which ShowValue checks.
        auto* arrows = new platform::UpDown(value, 0, c.maximum);
        arrows->setObjectName(QString("UpDown%1").arg(static_cast<int>(c.index)));
        UpDown[static_cast<std::size_t>(c.index)] = arrows;
        password->addWidget(arrows, row, 2, Qt::AlignLeft);
        ++row;
    }
    password->setRowStretch(row, 1);

    // History
    QGridLayout* history = page(UserPage::History, "History");
    QPushButton* reset = makeButton(UserCommand::ResetFailureCount, "Reset logon failure count");
    // It is not auto-default, so having focus never takes the Enter key away from Save.
    reset->setAutoDefault(false);
    // This fills rows 0 to 7, with the reset button alone on row 3, and puts the stretch on row 8.
    history->setRowStretch(
        addRows(
            history, 0,
            {{makeLabel(L::LogonLastDate, "Last logon date"),
              makeBound(B::LogonLastDate, "LogonLastDate")},
             {makeLabel(L::LogonFailDate, "Last logon failure date"),
              makeBound(B::LogonFailDate, "LogonFailDate")},
             {makeLabel(L::LogonFailCount, "Logon failure count"),
              makeBound(B::LogonFailCount, "LogonFailCount")},
             {nullptr, reset},
             {makeLabel(L::CreatedBy, "Created by"), makeBound(B::CreatedBy, "CreatedBy")},
             {makeLabel(L::CreatedDate, "Created date"), makeBound(B::CreatedDate, "CreatedDate")},
             {makeLabel(L::UpdatedBy, "Updated by"), makeBound(B::UpdatedBy, "UpdatedBy")},
             {makeLabel(L::UpdatedDate, "Updated date"),
              makeBound(B::UpdatedDate, "UpdatedDate")}}),
        1);

    // Details
    QGridLayout* details = page(UserPage::Details, "Details");
    txtAddress = new QPlainTextEdit;
    txtAddress->setObjectName(QString("txtData%1").arg(static_cast<int>(T::Address)));
    txtAddress->setProperty(kDataField, QString("Address"));
    txtAddress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtAddress->setMaximumHeight(80);
    // Cuts the text to kAddressLimit characters after any edit or paste. For example, 300 pasted
    // characters leave the first 255 with the caret at the end. setPlainText fires this handler
    // again, but by then the text is within the limit and nothing more happens.
    connect(txtAddress, &QPlainTextEdit::textChanged, this, [this] {
        QString t = txtAddress->toPlainText();
        if (t.size() > kAddressLimit) {
            QTextCursor c = txtAddress->textCursor();
            txtAddress->setPlainText(t.left(kAddressLimit));
            c.movePosition(QTextCursor::End);
            txtAddress->setTextCursor(c);
        }
    });
    details->setRowStretch(
        addRows(
            details, 0,
            {{makeLabel(L::Company, "Company"), makeText(T::Company, "Company")},
             {makeLabel(L::Description, "Description"), makeText(T::Description, "Description")},
             {makeLabel(L::Address, "Address"), txtAddress},
             {makeLabel(L::Email, "E-mail"), makeText(T::Email, "Email")},
             {makeLabel(L::Phone, "Phone"), makeText(T::Phone, "Phone")},
             {makeLabel(L::Fax, "Fax"), makeText(T::Fax, "Fax")}}),
        1);
    // The Address caption sits at the top of the taller box.
    details->setAlignment(label(L::Address), Qt::AlignTop);

    // The pages share one place under the tabs.
    auto* pages = new QGridLayout;
    // All pages share cell 0,0; the null Frames[0] is skipped.
    for (QWidget* f : Frames) {
        if (f != nullptr)
            pages->addWidget(f, 0, 0);
    }

    // Enter presses Save.
    makeButton(UserCommand::Save, "Save")->setDefault(true);
    makeButton(UserCommand::Cancel, "Cancel");
    // Index i is also the UserCommand, so Commands_Click gets 0 for Save, 1 for Cancel and 2 for
    // ResetFailureCount. Only Save and Cancel go on the bottom row.
    for (int i = 0; i < 3; ++i)
        connect(Commands[static_cast<std::size_t>(i)], &QPushButton::clicked, this,
                [this, i] { Commands_Click(i); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Commands[0]);
    buttons->addWidget(Commands[1]);

    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setLayout(pages);
    frame->setMinimumSize(430, 330);
    // Shown only when a save was refused because someone else changed the
    // same fields meanwhile.
    clashBox = new QGroupBox("Changed by someone else while you edited this user");
    clashBox->setObjectName("clashBox");
    auto* clash = new QVBoxLayout(clashBox);
    clash->addWidget(
        new QLabel("Choose yours or theirs for each field, then Save. Everything "
                   "else you typed is kept."));
    clashBox->hide();

    auto* layout = new QVBoxLayout(this);
    // No spacing, so the tab bar sits right on the page frame.
    layout->setSpacing(0);
    layout->addWidget(TabStrip1);
    layout->addWidget(frame);
    layout->addWidget(clashBox);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // The dialog takes its contents' size and cannot be resized, so showing the clash box makes it
    // taller and hiding it shrinks it again.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Checks_Click gets 0 for Active and 1 for Expires.
    connect(TabStrip1, &QTabBar::currentChanged, this, [this] { TabStrip1_Click(); });
    for (int i = 0; i < 2; ++i)
        connect(Checks[static_cast<std::size_t>(i)], &QCheckBox::toggled, this,
                [this, i] { Checks_Click(i); });
    connect(DTPicker1, &QDateEdit::dateChanged, this, [this] { DTPicker1_Change(); });
}

}  // namespace kest
