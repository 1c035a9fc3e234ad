#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "recordset/Recordset.h"
#include "service/BusinessRules.h"
#include "service/Result.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStatusBar;

namespace kest {

// The logon dialog: one window with three frames, one shown at a time — the
// logon frame, the password-change frame and the database connection
// manager. It keeps its state between showings (it is hidden, not
// destroyed), creates its own service object for every attempt, and never
// uses the program's shared one.
class LogonDB : public QDialog {
    Q_OBJECT

public:
    // Databases the list keeps, in slots 1 to kMaxDatabases (slot 0 unused).
    static constexpr int kMaxDatabases = 20;

    // How the dialog creates its service object; CreateObject unless a test
    // puts a stand-in there.
    using ObjectCreator = std::function<Result<BusinessObjectPtr>(const std::string& progId,
                                                                  const std::string& server)>;

    explicit LogonDB(QWidget* parent = nullptr);
    ~LogonDB() override;

    // Shows the dialog modally on the logon frame (or the database frame
    // when no database entry is stored). Returns 0 (False) when nobody
    // logged on, else what ValidLogon answered: -1, -2 (password expired and
    // changed or not) or the number of failures before this logon. The
    // user's record and the chosen entry's data-source name and server are
    // handed back; a dialog that never got that far leaves them as they were.
    int32_t TryToLogon(RecordsetPtr& MyRecord, std::string& DBused, std::string& ServerUsed);

    // Shows the dialog on the password-change frame for a user who is known
    // (or on the database frame when no entry is stored). Returns False (0)
    // whatever happened; the record handed back by a successful change is
    // in MyUserRecord.
    int32_t TryToChangeMyPassword(RecordsetPtr& MyUserRecord);

    // The operating-system user name ("" when it cannot be had).
    QString GetCurrentUsername() const;

    void setObjectCreator(ObjectCreator creator) { createObject_ = std::move(creator); }

    // State that the windows' behaviour depends on, for tests.
    int32_t logonResult() const { return LogonResult; }
    int currentEntry() const { return CurrentEntry; }
    bool firstPaintDone() const { return FirstPaintDone; }
    QString panelText(const QString& key) const;
    QWidget* shownFrame() const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingError {
        int32_t number = 0;
        QString description;
    };

    void buildWindow();
    QGroupBox* buildLogonFrame();
    QGroupBox* buildChangeFrame();
    QGroupBox* buildDatabaseFrame();
    QPushButton* makeButton(int index, const QString& caption, const QString& toolTip);
    void watchField(QLineEdit* field);

    void Form_Load();
    void LoadCurrentDatabase();
    void PrepareLogonFields();
    void ShowFirstFrame();
    void placeFrame(QGroupBox* frame);
    void ShowLogonFrame();
    void ShowChangePasswordFrame(bool expired);
    void ShowDatabaseFrame();
    void Button_Click(int index);
    void StatusBar1_PanelClick(const QString& key);
    // A new service object on ServerName, as the dialog makes one for each attempt.
    Result<BusinessObjectPtr> createLogonObject();
    void DoLogon();
    void ShowLogonFailed();
    void ShowLogonWarning();
    void CompleteLogon();
    void PasswordExpired();
    void ReportError(const QString& step, const QString& server);
    void DoChangePassword();
    int GetUserField(const char* name, int defaultValue) const;
    void updateChangeButton();
    void LoadDatabaseList();
    void AddEntry();
    void UpdateList();
    void CancelUpdate();
    void ShowSelectedEntry();
    void RemoveEntry();
    void SaveDatabaseList();
    void setDatabaseButtons(bool enabled);
    void SelectAll(QLineEdit* field);
    void setError(const Error& e);
    void setFieldColour(QLineEdit* field, bool focused);

    // Controls, named as the window was designed.
    QLabel* LogonLabel = nullptr;
    QGroupBox* FrameLogon = nullptr;
    QGroupBox* FrameChange = nullptr;
    QGroupBox* FrameDB = nullptr;
    std::array<QLabel*, 8> Labels{};
    QLineEdit* Username = nullptr;
    QLineEdit* Password = nullptr;
    std::array<QPushButton*, 10> Button{};
    std::array<QLineEdit*, 3> ChangePassword{};
    std::array<QLineEdit*, 3> txtSetup{};
    QListWidget* ListDatabaseNames = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    std::array<QLabel*, 3> panels_{};

    // Dialog state.
    RecordsetPtr UserRecord;
    BusinessObjectPtr LogonObject;
    int32_t LogonResult = 0;
    bool FirstPaintDone = false;
    QString AppName;
    int16_t WindowsLogon = 0;
    bool CalledForLogon = false;
    bool NoCurrentDatabase = false;
    bool OfferLogon = false;
    QString SetupHint;
    bool AddingEntry = false;
    std::array<QString, kMaxDatabases + 1> DBDescription;
    std::array<QString, kMaxDatabases + 1> DBName;
    std::array<QString, kMaxDatabases + 1> DBServer;
    bool ListReady = false;
    int16_t CurrentEntry = 0;
    QString ServerName;

    // The change frame was reached through an expired password at logon.
    bool changeAfterExpiry_ = false;

    PendingError Err;
    ObjectCreator createObject_;
};

}  // namespace kest
