/*
 * Builds the logon dialog's window, loads the first stored database entry and decides which of the
 * three frames is shown. The constructor builds every control and then runs Form_Load, which reads
 * slot 1 of the database settings. TryToLogon prepares the name and password fields and runs the
 * dialog modally. On the first show, showEvent picks the frame through ShowFirstFrame. Buttons
 * reach Button_Click by their index, and eventFilter handles focus colours, Enter in the change
 * boxes and clicks on the status-bar panels. panels_ and kPanelKeys are indexed in parallel, so
 * the same index means the same panel in both.
 */
#include "logon/LogonDB.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "platform/Application.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/UserName.h"
#include "platform/Windows.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

namespace kest {

namespace {

// Background for an enabled field while it has focus; setFieldColour and PrepareLogonFields both
// use it.
const QColor kFocusedColour(255, 255, 192);

// Keys of the status-bar panels in the order buildWindow creates them; panelText and eventFilter
// turn a panels_ index into a key through this array, so the two orders must stay equal.
const char* const kPanelKeys[] = {"Version", "DBname", "CompanyName"};

// Read from the active palette at each call, so the colours follow the current style rather than
// being fixed at start-up.
QColor windowColour() {
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}
QColor buttonFaceColour() {
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

// Only the Base role changes, which is the background a line edit paints behind its text.
void setBackColour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, c);
    w->setPalette(p);
}

}  // namespace

// The window must exist before Form_Load, because Form_Load writes the label and panel texts into
// it.
LogonDB::LogonDB(QWidget* parent) : QDialog(parent), createObject_(&CreateObject) {
    setObjectName("LogonDB");
    buildWindow();
    Form_Load();
}

LogonDB::~LogonDB() = default;

// ---- window ---------------------------------------------------------------

void LogonDB::buildWindow() {
    setWindowTitle("Logon to the system");
    setModal(true);

    LogonLabel = new QLabel(this);
    LogonLabel->setObjectName("LogonLabel");
    LogonLabel->setAlignment(Qt::AlignCenter);
    QFont big("Tahoma");
    big.setPointSize(28);
    LogonLabel->setFont(big);
    LogonLabel->setContentsMargins(12, 8, 12, 8);

    FrameLogon = buildLogonFrame();
    FrameChange = buildChangeFrame();
    FrameDB = buildDatabaseFrame();
    // Runs after all three frames are built, so every box with password echo, in any frame, gets
    // MakePasswordBox.
    for (QLineEdit* box : findChildren<QLineEdit*>())
        if (box->echoMode() == QLineEdit::Password)
            platform::MakePasswordBox(box);

    // The frames share one place below the label, centred; only the one
    // shown takes room, and the window fits itself to it.
    auto* frames = new QHBoxLayout;
    // Stretches on both sides centre whichever frame is shown. All frames start hidden, and
    // showEvent picks one on the first show.
    frames->setContentsMargins(12, 0, 12, 12);
    frames->addStretch();
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB}) {
        frames->addWidget(f, 0, Qt::AlignTop);
        f->hide();
    }
    frames->addStretch();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    // Design texts only: Form_Load overwrites panels 0 and 2, and LoadCurrentDatabase overwrites
    // panel 1.
    const char* const designText[] = {"Version", "Database name", "Company name"};
    const char* const tips[] = {"Program version", "Current database selected for connection",
                                "Name of the company who created this program"};
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(designText[i], StatusBar1);
        panel->setObjectName(QString("Panel") + kPanelKeys[i]);
        panel->setToolTip(tips[i]);
        panel->setFrameShape(QFrame::StyledPanel);
        panel->setFrameShadow(QFrame::Sunken);
        // The filter lets eventFilter turn a left-button release on a panel into
        // StatusBar1_PanelClick.
        panel->installEventFilter(this);
        // Stretch 1 on the database-name panel only, so it takes the spare width of the bar.
        StatusBar1->addWidget(panel, i == 1 ? 1 : 0);
        panels_[static_cast<std::size_t>(i)] = panel;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(LogonLabel);
    layout->addLayout(frames);
    layout->addStretch();
    layout->addWidget(StatusBar1);
    // With a fixed-size constraint, the window resizes to its size hint each time placeFrame hides
    // or shows a frame.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// index is both the slot in Button and the case in Button_Click. For example, makeButton(9, ...)
// fills Button[9], and a click calls Button_Click(9), which shows the database frame.
QPushButton* LogonDB::makeButton(int index, const QString& caption, const QString& toolTip) {
    auto* b = new QPushButton(caption);
    b->setObjectName(QString("Button%1").arg(index));
    b->setToolTip(toolTip);
    connect(b, &QPushButton::clicked, this, [this, index] { Button_Click(index); });
    Button[static_cast<std::size_t>(index)] = b;
    return b;
}

// Also sets the starting background, so the field looks right before its first focus event.
void LogonDB::watchField(QLineEdit* field) {
    field->installEventFilter(this);
    setBackColour(field, windowColour());
}

// An unknown key gives an empty string. For example, "DBname" matches index 1 and returns
// panels_[1]'s text, "Database: ...".
QString LogonDB::panelText(const QString& key) const {
    for (std::size_t i = 0; i < panels_.size(); ++i)
        if (key == kPanelKeys[i])
            return panels_[i]->text();
    return QString();
}

// isHidden reflects only the frame's own hide state, so this answers even while the dialog itself
// is not visible.
QWidget* LogonDB::shownFrame() const {
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB})
        if (!f->isHidden())
            return f;
    return nullptr;
}

// ---- loading --------------------------------------------------------------

void LogonDB::Form_Load() {
    platform::SetHelpFile(this, "Logon.chm");
    // AppName keys the database entries and LastLogonAs, while the WindowsLogon flag is read under
    // kProductName instead.
    AppName = "Talvane";
    LogonLabel->setText(platform::kProductName);
    panels_[0]->setText("Revision: " + platform::ProgramVersion());
    panels_[2]->setText(platform::kCompanyName);
    for (QLineEdit* box : txtSetup)
        box->clear();
    LoadCurrentDatabase();
}

// Only slot 1 is read, and CurrentEntry is set to it, so the logon uses the first stored entry. An
// empty description sets NoCurrentDatabase, which makes ShowFirstFrame open the database frame.
void LogonDB::LoadCurrentDatabase() {
    platform::SetBusyPointer(true);
    CurrentEntry = 1;
    DBDescription[1] = platform::GetSetting(AppName, "Database", "Description01", "");
    DBName[1] = platform::GetSetting(AppName, "Database", "Name01", "");
    DBServer[1] = platform::GetSetting(AppName, "Database", "Server01", "");
    panels_[1]->setText("Database: " + DBDescription[1]);
    NoCurrentDatabase = DBDescription[1].isEmpty();
    platform::SetBusyPointer(false);
}

void LogonDB::PrepareLogonFields() {
    // Cleared on every preparation, so a password typed for an earlier showing is not offered
    // again.
    Password->clear();
    // A value that is not a 16-bit number reads as 0, as the store's own
    // conversion would fail on it and leave the default.
    bool ok = false;
    int value = platform::GetSetting(platform::kProductName, "Logon", "WindowsLogon", "0")
                    .trimmed()
                    .toInt(&ok);
    // For example, "70000" parses but is outside int16 and becomes 0, "abc" becomes 0, and " 1 "
    // trims to 1. Saving the value back stores it in this normalised form.
    WindowsLogon = ok && value >= INT16_MIN && value <= INT16_MAX ? static_cast<int16_t>(value) : 0;
    platform::SaveSetting(platform::kProductName, "Logon", "WindowsLogon",
                          QString::number(WindowsLogon));
    // A non-zero flag fills the name from the operating system and disables both boxes; the
    // password box stays empty since it was cleared above.
    if (WindowsLogon != 0) {
        Username->setText(GetCurrentUsername());
        for (QLineEdit* box : {Username, Password}) {
            box->setEnabled(false);
            setBackColour(box, buttonFaceColour());
        }
        FrameLogon->setTitle("Logon using your windows username");
    } else {
        Username->setText(platform::GetSetting(AppName, "Logon", "LastLogonAs", ""));
        for (QLineEdit* box : {Username, Password}) {
            box->setEnabled(true);
            // The dialog may be shown again with a box already focused, so the colour follows the
            // current focus.
            setBackColour(box, box->hasFocus() ? kFocusedColour : windowColour());
        }
        FrameLogon->setTitle("Enter your user name and password to logon");
    }
}

// ---- showing --------------------------------------------------------------

int32_t LogonDB::TryToLogon(RecordsetPtr& MyRecord, std::string& DBused, std::string& ServerUsed) {
    // OfferLogon makes ShowFirstFrame choose the logon frame, and CalledForLogon lets a click on
    // the database panel open the database frame.
    OfferLogon = true;
    CalledForLogon = true;
    LogonResult = 0;
    PrepareLogonFields();
    // Blocks until the dialog is hidden (CompleteLogon, Cancel, a successful change) or rejected.
    exec();
    // Giving up the change of an expired password, by whatever way out of
    // the dialog, gives up the logon too: the session it opened may only
    // change the password.
    if (changeAfterExpiry_)
        LogonResult = 0;
    changeAfterExpiry_ = false;
    MyRecord = UserRecord;
    // CurrentEntry is an int16, so the range check keeps it inside the arrays of kMaxDatabases + 1
    // slots.
    if (CurrentEntry >= 0 && CurrentEntry <= kMaxDatabases) {
        DBused = DBName[static_cast<std::size_t>(CurrentEntry)].toStdString();
        ServerUsed = DBServer[static_cast<std::size_t>(CurrentEntry)].toStdString();
    }
    return LogonResult;
}

// The frame is chosen as the window first appears, before anything is
// painted, so the window is never seen without one.
void LogonDB::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // showEvent runs on every show; the flag limits the frame choice to the first one, until
    // TryToChangeMyPassword clears it.
    if (FirstPaintDone)
        return;
    FirstPaintDone = true;
    ShowFirstFrame();
    // Posting the key means the F1 press arrives after the show has finished, and only when
    // SetupHint holds text.
    if (!SetupHint.isEmpty())
        QCoreApplication::postEvent(this,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier));
}

void LogonDB::ShowFirstFrame() {
    // A missing database entry outranks both other choices, whichever entry point ran.
    if (NoCurrentDatabase)
        ShowDatabaseFrame();
    else if (OfferLogon)
        ShowLogonFrame();
    else
        ShowChangePasswordFrame(false);
}

// Hiding the others first keeps exactly one frame taking room in the fixed-size layout.
void LogonDB::placeFrame(QGroupBox* frame) {
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB})
        if (f != frame)
            f->hide();
    frame->show();
    frame->raise();
}

void LogonDB::ShowLogonFrame() {
    placeFrame(FrameLogon);
    // Only the value 1 sends focus to the Logon button; any other value falls through to the name
    // checks.
    if (WindowsLogon == 1)
        Button[0]->setFocus();
    else if (!Username->text().isEmpty())
        Password->setFocus();
    else
        Username->setFocus();
    setWindowTitle("Logon dialog");
}

void LogonDB::ShowChangePasswordFrame(bool expired) {
    placeFrame(FrameChange);
    // Coming from an expired logon, the password just typed becomes the old password and focus
    // goes to the new one.
    if (expired) {
        setWindowTitle("Password expired");
        ChangePassword[0]->setText(Password->text());
        ChangePassword[1]->setFocus();
    } else {
        setWindowTitle("Change password");
        ChangePassword[0]->setFocus();
    }
    // Comes from the user record, and is 0 when there is no record or the field is blank.
    int minimum = GetUserField("PasswordMinLength", 0);
    FrameChange->setTitle(minimum > 0
                              ? QString("Change your password (minimum length %1)").arg(minimum)
                              : QString("Change your password"));
}

void LogonDB::ShowDatabaseFrame() {
    placeFrame(FrameDB);
    LoadDatabaseList();
}

// ---- events ---------------------------------------------------------------

void LogonDB::Button_Click(int index) {
    // Cases match the indices given in makeButton. 1 hides the dialog, which ends exec with
    // LogonResult as it stands, while 3 rejects it. 5 saves the list and returns to the logon
    // frame.
    switch (index) {
        case 0:
            DoLogon();
            break;
        case 1:
            hide();
            break;
        case 2:
            DoChangePassword();
            break;
        case 3:
            reject();
            break;
        case 4:
            AddEntry();
            break;
        case 5:
            SaveDatabaseList();
            ShowLogonFrame();
            break;
        case 6:
            CancelUpdate();
            break;
        case 7:
            UpdateList();
            break;
        case 8:
            RemoveEntry();
            break;
        case 9:
            ShowDatabaseFrame();
            break;
        default:
            break;
    }
}

// The database frame is reachable from the panel only when the dialog was opened for a logon.
void LogonDB::StatusBar1_PanelClick(const QString& key) {
    if (key == "DBname" && CalledForLogon)
        ShowDatabaseFrame();
}

void LogonDB::keyPressEvent(QKeyEvent* event) {
    // Esc belongs to the logon frame's "Database ..." button; it never
    // closes the dialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Button[9] is visible only with the logon frame, so elsewhere Esc is swallowed and does
        // nothing.
        if (Button[9] && Button[9]->isVisible() && Button[9]->isEnabled())
            Button[9]->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool LogonDB::eventFilter(QObject* watched, QEvent* event) {
    auto* field = qobject_cast<QLineEdit*>(watched);
    // A null field never matches, since buildChangeFrame fills all three ChangePassword entries.
    const auto changeBox = std::find(ChangePassword.begin(), ChangePassword.end(), field);
    if (field && changeBox != ChangePassword.end()) {
        const auto index = static_cast<std::size_t>(changeBox - ChangePassword.begin());
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // Enter in the old or new box moves to the next box; in the verify box it submits.
                // Returning true keeps the key from reaching the default button.
                if (index < 2)
                    ChangePassword[index + 1]->setFocus();
                else
                    DoChangePassword();
                return true;
            }
        } else if (event->type() == QEvent::KeyRelease) {
            // Runs on release, after the key has changed the text, so the length check sees the
            // new contents.
            updateChangeButton();
        }
    }
    if (field) {
        if (event->type() == QEvent::FocusIn) {
            field->selectAll();
            setFieldColour(field, true);
        } else if (event->type() == QEvent::FocusOut) {
            setFieldColour(field, false);
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        for (std::size_t i = 0; i < panels_.size(); ++i)
            if (watched == panels_[i] &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                StatusBar1_PanelClick(kPanelKeys[i]);
    }
    return QDialog::eventFilter(watched, event);
}

// A disabled field keeps the button-face colour even when focus events reach it.
void LogonDB::setFieldColour(QLineEdit* field, bool focused) {
    if (!field->isEnabled())
        setBackColour(field, buttonFaceColour());
    else
        setBackColour(field, focused ? kFocusedColour : windowColour());
}

void LogonDB::SelectAll(QLineEdit* field) {
    // Focusing afterwards also triggers the filter's selectAll and focus colour.
    field->setSelection(0, static_cast<int>(field->text().size()));
    field->setFocus();
}

}  // namespace kest
