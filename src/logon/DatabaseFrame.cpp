/*
 * Builds and runs the database connection manager inside the LogonDB dialog. Entries are stored in
 * the settings section Database under the keys Description, Name and Server plus a two-digit
 * number. In memory they live in DBDescription, DBName and DBServer by slot 1 to kMaxDatabases,
 * and each list item keeps its slot in Qt::UserRole. LoadDatabaseList reads every slot and the
 * three boxes show the current entry. AddEntry and UpdateList add or change a slot, RemoveEntry
 * frees one, and SaveDatabaseList rewrites the whole section. ListReady keeps ShowSelectedEntry
 * from filling the boxes while the list is being changed, and the list is disabled while an entry
 * is typed.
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

// The database connection manager frame of the dialog: the list of databases.
namespace kest {

QGroupBox* LogonDB::buildDatabaseFrame() {
    auto* frame = new QGroupBox("Database connection manager", this);
    frame->setObjectName("FrameDB");
    ListDatabaseNames = new QListWidget;
    ListDatabaseNames->setObjectName("ListDatabaseNames");
    ListDatabaseNames->setToolTip("List of database applications");
    ListDatabaseNames->setMinimumWidth(180);
    connect(ListDatabaseNames, &QListWidget::currentRowChanged, this,
            [this] { ShowSelectedEntry(); });
    // Clicking the row that is already current emits no row change, but this still reloads the
    // boxes from the stored values.
    connect(ListDatabaseNames, &QListWidget::itemClicked, this, [this] { ShowSelectedEntry(); });

    auto* fields = new QGridLayout;
    // Labels 7, 3 and 6 caption the description, name and server boxes.
    Labels[7] = new QLabel("Description of database entry");
    fields->addWidget(Labels[7], 0, 0, 1, 2);
    const char* const tips[] = {"Description of the database", "DSN of the database (ODBC)",
                                "name of the remote server"};
    for (int i = 0; i < 3; ++i) {
        auto* box = new QLineEdit;
        box->setObjectName(QString("txtSetup%1").arg(i));
        box->setToolTip(tips[i]);
        box->setMinimumWidth(200);
        watchField(box);
        // The list must not change under an edit. Only what changes a field's
        // text is an edit: Tab, Esc or an arrow key is not.
        connect(box, &QLineEdit::textEdited, this,
                [this] { ListDatabaseNames->setEnabled(false); });
        txtSetup[static_cast<std::size_t>(i)] = box;
    }
    fields->addWidget(txtSetup[0], 1, 0, 1, 2);
    Labels[3] = new QLabel("Name");
    fields->addWidget(Labels[3], 2, 0);
    fields->addWidget(txtSetup[1], 2, 1);
    Labels[6] = new QLabel("Server");
    fields->addWidget(Labels[6], 3, 0);
    fields->addWidget(txtSetup[2], 3, 1);
    auto* editButtons = new QHBoxLayout;
    // Buttons are kept in Button under the number passed, and this frame uses numbers 4 to 8.
    editButtons->addWidget(makeButton(7, "Update list", "Update the list with changes made"));
    editButtons->addWidget(makeButton(6, "Cancel update", "Cancel the changes  made to the entry"));
    fields->addLayout(editButtons, 4, 0, 1, 2);
    fields->setRowStretch(5, 1);

    auto* Line1 = new QFrame;
    Line1->setObjectName("Line1");
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);

    auto* top = new QHBoxLayout;
    auto* listSide = new QVBoxLayout;
    listSide->addWidget(ListDatabaseNames);
    top->addLayout(listSide);
    auto* middle = new QVBoxLayout;
    middle->addWidget(makeButton(4, "Add entry >", "Add an entry to the list"));
    middle->addStretch();
    top->addLayout(middle);
    top->addLayout(fields);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(makeButton(8, "Remove entry", "Remove the selected entry from the list"));
    bottom->addWidget(
        makeButton(5, "Save and resume",
                   "Save the current list and return to logon using the selected entry"));

    auto* layout = new QVBoxLayout(frame);
    layout->addLayout(top);
    layout->addWidget(Line1);
    layout->addLayout(bottom);
    // None of the five becomes the default when it has focus, so they never take the Enter key.
    for (int i : {4, 5, 6, 7, 8})
        Button[static_cast<std::size_t>(i)]->setAutoDefault(false);
    return frame;
}

// ---- database connection manager ---------------------------------------------

void LogonDB::setDatabaseButtons(bool enabled) {
    // Save and resume and Remove entry are only usable when the list has an entry.
    Button[5]->setEnabled(enabled);
    Button[8]->setEnabled(enabled);
}

void LogonDB::LoadDatabaseList() {
    // Held false while the list is cleared and filled, so the row-change signals do not reach
    // ShowSelectedEntry on a half-built list.
    ListReady = false;
    ListDatabaseNames->clear();
    for (std::size_t slot = 1; slot <= kMaxDatabases; ++slot) {
        // Slot 3 gives 03, which makes the keys Description03, Name03 and Server03.
        QString nn = QString("%1").arg(slot, 2, 10, QChar('0'));
        DBDescription[slot] = platform::GetSetting(AppName, "Database", "Description" + nn, "");
        DBName[slot] = platform::GetSetting(AppName, "Database", "Name" + nn, "");
        DBServer[slot] = platform::GetSetting(AppName, "Database", "Server" + nn, "");
        // Only slots with a description are listed; the others count as free.
        if (!DBDescription[slot].isEmpty()) {
            auto* item = new QListWidgetItem(DBDescription[slot], ListDatabaseNames);
            item->setData(Qt::UserRole, static_cast<int>(slot));
        }
    }
    ListReady = true;
    ListDatabaseNames->setEnabled(true);
    // The first entry is selected and shown in the boxes.
    if (ListDatabaseNames->count() > 0) {
        ListDatabaseNames->setCurrentRow(0);
        ShowSelectedEntry();
        setDatabaseButtons(true);
        SetupHint.clear();
    } else {
        setDatabaseButtons(false);
        // With no entries, a new entry starts at once and the setup steps are kept in SetupHint.
        AddEntry();
        SetupHint =
            QStringList{
                "Setting up a database entry",
                "Step 1: add a database to the DSN using Start, Settings, Control panel, ODBC data "
                "sources",
                "Step 2: make a note of the data source name and the server name",
                "Step 3: enter a description and the data source and server names into the fields",
                "Step 4: click Update list, Save and resume"}
                .join("\r\n");
    }
    // Ends the busy pointer.
    platform::SetBusyPointer(false);
}

void LogonDB::AddEntry() {
    for (QLineEdit* box : txtSetup)
        box->clear();
    txtSetup[0]->setFocus();
    AddingEntry = true;
    // Selecting another entry would overwrite the boxes, so the list stays disabled until
    // UpdateList or CancelUpdate.
    ListDatabaseNames->setEnabled(false);
}

void LogonDB::UpdateList() {
    // An entry without a description is not listed when the list is next
    // loaded, and its slot looks free to the next addition, which would
    // then be saved over it.
    if (platform::TrimBlanks(txtSetup[0]->text()).isEmpty()) {
        platform::MsgBox("Please enter a description of the database entry",
                         platform::mb::Exclamation | platform::mb::OKOnly);
        txtSetup[0]->setFocus();
        return;
    }
    // Off while the new item is inserted and selected. Otherwise ShowSelectedEntry would fill the
    // boxes from the still-empty slot before they are stored, and would end the addition.
    ListReady = false;
    int slot = 0;
    if (AddingEntry) {
        // The free slot is the highest-numbered one without a description: with the top two slots
        // used and the third free, the entry gets the third from the top.
        for (int s = kMaxDatabases; s >= 1 && slot == 0; --s)
            if (DBDescription[static_cast<std::size_t>(s)].isEmpty())
                slot = s;
        if (slot == 0) {
            platform::Beep();
            // All twenty are in use: the frame stays usable for browsing.
            ListReady = true;
            ListDatabaseNames->setEnabled(true);
            return;
        }
        auto* item = new QListWidgetItem(txtSetup[0]->text());
        item->setData(Qt::UserRole, slot);
        // The new entry goes first in the list and becomes current.
        ListDatabaseNames->insertItem(0, item);
        ListDatabaseNames->setCurrentItem(item);
    } else if (QListWidgetItem* item = ListDatabaseNames->currentItem()) {
        slot = item->data(Qt::UserRole).toInt();
        item->setText(txtSetup[0]->text());
    }
    if (slot >= 1 && slot <= kMaxDatabases) {
        DBDescription[static_cast<std::size_t>(slot)] = txtSetup[0]->text();
        DBName[static_cast<std::size_t>(slot)] = txtSetup[1]->text();
        DBServer[static_cast<std::size_t>(slot)] = txtSetup[2]->text();
    }
    ListDatabaseNames->setEnabled(true);
    // Save and Remove follow whether any entry is listed.
    setDatabaseButtons(ListDatabaseNames->count() > 0);
    AddingEntry = false;
    ListReady = true;
}

void LogonDB::CancelUpdate() {
    ListDatabaseNames->setEnabled(true);
    AddingEntry = false;
    // The boxes go back to the stored values of the current entry; when no entry is current, they
    // keep what was typed.
    ShowSelectedEntry();
}

void LogonDB::ShowSelectedEntry() {
    if (!ListReady)
        return;
    // Showing an entry ends any addition in progress.
    AddingEntry = false;
    QListWidgetItem* item = ListDatabaseNames->currentItem();
    if (!item)
        return;
    const int slot = item->data(Qt::UserRole).toInt();
    // A slot outside the arrays is ignored.
    if (slot < 1 || slot > kMaxDatabases)
        return;
    txtSetup[0]->setText(DBDescription[static_cast<std::size_t>(slot)]);
    txtSetup[1]->setText(DBName[static_cast<std::size_t>(slot)]);
    txtSetup[2]->setText(DBServer[static_cast<std::size_t>(slot)]);
}

void LogonDB::RemoveEntry() {
    QListWidgetItem* item = ListDatabaseNames->currentItem();
    if (!item)
        return;
    const int slot = item->data(Qt::UserRole).toInt();
    // takeItem removes the row and delete frees the item.
    delete ListDatabaseNames->takeItem(ListDatabaseNames->row(item));
    // Clearing the description means the slot is not listed on the next load and is free for the
    // next addition; the settings keep it until SaveDatabaseList.
    if (slot >= 1 && slot <= kMaxDatabases) {
        DBDescription[static_cast<std::size_t>(slot)].clear();
        DBName[static_cast<std::size_t>(slot)].clear();
        DBServer[static_cast<std::size_t>(slot)].clear();
    }
    // Selecting row 0 shows that entry through currentRowChanged.
    if (ListDatabaseNames->count() > 0)
        ListDatabaseNames->setCurrentRow(0);
    else
        setDatabaseButtons(false);
}

void LogonDB::SaveDatabaseList() {
    // The whole section is deleted first, so removed entries and old numbers leave no keys behind.
    platform::DeleteSetting(AppName, "Database");
    int counter = 1;
    QListWidgetItem* selected = ListDatabaseNames->currentItem();
    for (int row = 0; row < ListDatabaseNames->count(); ++row) {
        QListWidgetItem* item = ListDatabaseNames->item(row);
        const int slot = item->data(Qt::UserRole).toInt();
        if (slot < 1 || slot > kMaxDatabases)
            continue;
        QString nn;
        // The selected entry is written as 01 and the rest follow from 02 in list order. For
        // example, list A, B, C with B selected is saved as B 01, A 02, C 03.
        if (item == selected) {
            // CurrentEntry keeps the in-memory slot of the selection, and the second status panel
            // names that entry.
            CurrentEntry = static_cast<int16_t>(slot);
            panels_[1]->setText("Database: " + DBDescription[static_cast<std::size_t>(slot)]);
            NoCurrentDatabase = false;
            nn = "01";
        } else {
            ++counter;
            nn = QString("%1").arg(counter, 2, 10, QChar('0'));
        }
        platform::SaveSetting(AppName, "Database", "Description" + nn,
                              DBDescription[static_cast<std::size_t>(slot)]);
        platform::SaveSetting(AppName, "Database", "Name" + nn,
                              DBName[static_cast<std::size_t>(slot)]);
        platform::SaveSetting(AppName, "Database", "Server" + nn,
                              DBServer[static_cast<std::size_t>(slot)]);
    }
}

}  // namespace kest
