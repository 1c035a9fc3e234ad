// The Events tab of the main window: the event log, one row per event.

#include <QGroupBox>
#include <QTabBar>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unordered_set>
#include <utility>

#include "admin/EventsRead.h"
#include "admin/ViewText.h"
#include "admin/frmAdmin.h"
#include "platform/DateText.h"
#include "platform/ErrorText.h"
#include "platform/MessageBox.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "service/Errors.h"
#include "shared/RecordWalk.h"

namespace kest {

namespace {

// A log holds a handful of event types a million times over: rows of the
// same type share one text instead of each holding a copy.
const QString& sharedTypeText(std::string_view type) {
    static std::string last;
    static QString text;
    if (type != last || text.isNull()) {
        last = type;
        text = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
    }
    return text;
}

}  // namespace

void frmAdmin::setUpEventsColumns() {
    lvEvents->addColumn("Type", 3528);
    lvEvents->addColumn("Date", 3598, Qt::AlignLeft, "5");
    lvEvents->addColumn("Code", 1482, Qt::AlignLeft, "6");
    lvEvents->addColumn("Text", 14887);
    lvEvents->addColumn("SortedDate", 0);
    lvEvents->addColumn("SortedCode", 0);
    lvEvents->setMultiSelect(true);
}

void frmAdmin::ShowAllEvents() {
    lvEvents->clear();
    if (eventsIncomplete_) {
        eventsIncomplete_ = false;
        ShowEventsState();
    }
    RecordsetPtr rs = MyGlobal::rsEvents;
    if (!rs)
        return;
    platform::BusyPointer busy;
    lvEvents->reserve(rs->RecordCount());
    ForEachRecord(rs, [this] { ShowEvent(); });
}

void frmAdmin::ShowEvent() {
    const RecordsetPtr& rs = MyGlobal::rsEvents;
    if (DeletionPending(rs))
        return;
    // Values are read in place: this runs once per event of the whole log.
    static const Value kNone;
    auto field = [&](const char* name) -> const Value& {
        const Value* v = &kNone;
        platform::SkipOnFailure([&] { v = &rs->Fields(name).value(); });
        return *v;
    };
    platform::ListView::ListItem item = platform::ListView::kNoItem;
    platform::SkipOnFailure([&] { item = lvEvents->addItem(rowKey('K', rs->Fields(0).value())); });
    if (item == platform::ListView::kNoItem)
        return;
    const Value& type = field("Type");
    const Value& date = field("Date");
    const Value& code = field("Code");
    const Value& text = field("Text");
    platform::SkipOnFailure([&] {
        if (!type.isBlank())
            lvEvents->setText(item, type.type() == ValueType::Text ? sharedTypeText(type.asText())
                                                                   : viewText(type));
    });
    platform::SkipOnFailure([&] {
        if (!date.isBlank())
            lvEvents->setSubItem(item, 1, platform::DefaultDateText(date.toDate().days));
    });
    QString codeText;
    platform::SkipOnFailure([&] {
        if (!code.isBlank()) {
            codeText = viewText(code);
            lvEvents->setSubItem(item, 2, codeText);
        }
    });
    platform::SkipOnFailure([&] {
        if (!text.isBlank())
            lvEvents->setSubItem(item, 3, viewText(text));
    });
    platform::SkipOnFailure([&] {
        if (!date.isBlank())
            lvEvents->setSubItem(item, 4, platform::SortableDateText(date.toDate().days));
    });
    platform::SkipOnFailure([&] {
        if (!code.isBlank())
            lvEvents->setSubItem(item, 5,
                                 code.type() == ValueType::Integer
                                     ? codeText.rightJustified(8, '0')
                                     : QString::number(code.toInt()).rightJustified(8, '0'));
    });
    static const QString kIcon = QStringLiteral("EventNormal");
    lvEvents->setSmallIcon(item, kIcon);
}

void frmAdmin::DeleteEvent(int32_t EventID) {
    const RecordsetPtr& rs = MyGlobal::rsEvents;
    if (!rs)
        return;
    platform::SkipOnFailure([&] {
        rs->MoveFirst();
        rs->Find("EventID = " + std::to_string(EventID));
        if (rs->AbsolutePosition() > 0)
            rs->Delete();
    });
}

void frmAdmin::DeleteSelectedEvents() {
    if (EventsStillReading())
        return;
    if (platform::MsgBox("Are you sure you want to delete these event(s)",
                         platform::mb::YesNo | platform::mb::Question) != platform::Yes)
        return;
    platform::BusyPointer busy;
    std::vector<platform::ListView::ListItem> rows = lvEvents->selectedItems();
    std::unordered_set<int32_t> ids;
    for (platform::ListView::ListItem row : rows) {
        bool ok = false;
        int32_t id = lvEvents->key(row).mid(1).toInt(&ok);
        if (ok)
            ids.insert(id);
    }
    // One pass over the log marks every chosen event, however many: a search
    // from the first record for each would not finish on a large log.
    // A record whose identifier cannot be read is passed over, not the end
    // of the marking: the rows of the others are gone from the list.
    const RecordsetPtr& rs = MyGlobal::rsEvents;
    if (rs && !ids.empty()) {
        platform::SkipOnFailure([&] {
            for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext())
                platform::SkipOnFailure([&] {
                    if (rs->Status() != RecordStatus::Deleted &&
                        ids.count(rs->Fields(0).Value().toInt()) > 0)
                        rs->Delete();
                });
        });
    }
    lvEvents->removeItems(rows);
    sendChanges(MyGlobal::rsEvents, "Events", false, &frmAdmin::ShowAllEvents);
}

// ---- the event log as it arrives ---------------------------------------------

void frmAdmin::ReadEvents() {
    eventsRead_.reset();
    lvEvents->clear();
    MyGlobal::rsEvents.reset();
    eventsIncomplete_ = false;
    BusinessObjectPtr object = MyGlobal::BusinessObject;
    if (!object) {
        EventsReadFailed(platform::NoServiceObject());
        return;
    }
    eventsRead_ = std::make_unique<EventsRead>();
    EventsRead* read = eventsRead_.get();
    // The thread touches no widget and no shared state: it has its own
    // copies of the object and the database name, and posts to the window.
    read->thread = std::thread([this, read, object, db = MyGlobal::DBused]() mutable {
        auto post = [this] {
            QMetaObject::invokeMethod(
                this, [this] { TakeEventPart(); }, Qt::QueuedConnection);
        };
        auto handOver = [&](RecordsetPtr part) {
            {
                std::unique_lock lock(read->mutex);
                read->room.wait_for(lock, EventsRead::kMostWaited, [&] {
                    return read->parts.size() < EventsRead::kWaiting || read->cancel.cancelled();
                });
                read->parts.push_back(std::move(part));
            }
            post();
        };
        Result<RecordsetPtr> got =
            object->GetTableInParts(db, "Events", EventsRead::kPartRows, handOver, &read->cancel);
        {
            std::lock_guard lock(read->mutex);
            read->end = std::move(got);
        }
        post();
    });
    ShowEventsState();
}

// One part a turn of the event loop, so that keys and clicks are answered
// between parts.
void frmAdmin::TakeEventPart() {
    if (!eventsRead_)
        return;
    EventsRead& read = *eventsRead_;
    RecordsetPtr part;
    std::optional<Result<RecordsetPtr>> end;
    {
        std::lock_guard lock(read.mutex);
        // A stopped read shows nothing more: a part after a lost one would
        // stand where that one belongs.
        if (read.cancel.cancelled())
            read.parts.clear();
        if (!read.parts.empty()) {
            part = std::move(read.parts.front());
            read.parts.pop_front();
        } else if (read.end) {
            end = std::exchange(read.end, std::nullopt);
        }
    }
    read.room.notify_one();
    if (part) {
        ShowEventPart(std::move(part));
        ShowEventsState();
        return;
    }
    if (!end)
        return;
    const bool cancelled = read.cancel.cancelled();
    eventsRead_.reset();
#ifdef __GLIBC__
    // The parts' storage, freed as they joined the log, stays with the
    // allocator however many parts waited at once; the log is in, so it goes
    // back to the system.
    malloc_trim(0);
#endif
    if (end->ok() && end->value())
        ShowEventPart(std::move(end->value()));
    if (!end->ok() && !cancelled)
        EventsReadFailed(end->error());
    ShowEventsState();
}

void frmAdmin::ShowEventPart(RecordsetPtr part) {
    RecordsetPtr& rs = MyGlobal::rsEvents;
    std::size_t from = 0;
    try {
        if (!rs) {
            rs = std::move(part);  // the first part has room for the whole log
            lvEvents->reserve(static_cast<int>(rs->capacity()));
        } else {
            from = rs->size();
            rs->appendRecords(std::move(*part));
        }
    } catch (const std::exception& e) {
        // Parts that do not fit together are a read that failed.
        if (eventsRead_)
            eventsRead_->stop();
        EventsReadFailed(Error{err::kBadMessage, e.what()});
        return;
    }
    for (std::size_t r = from; r < rs->size(); ++r) {
        try {
            rs->SetAbsolutePosition(static_cast<int>(r) + 1);
        } catch (const std::exception&) {
            continue;
        }
        ShowEvent();
    }
}

void frmAdmin::EventsReadFailed(const Error& e) {
    eventsIncomplete_ = true;
    ShowEventsState();
    platform::MsgBox(platform::ErrorText("ReadData: error", e, " reading the table \"Events\"\r\n"),
                     platform::mb::Critical | platform::mb::OKOnly);
}

void frmAdmin::ShowEventsState() {
    const QString count = groupedNumber(lvEvents->count());
    if (eventsRead_) {
        TabStrip1->setTabText(2, "Events (reading...)");
        Frames[3]->setTitle("Events in the database: " + count + " read so far, more to come");
    } else if (eventsIncomplete_) {
        TabStrip1->setTabText(2, "Events (incomplete)");
        Frames[3]->setTitle("Events in the database: only " + count +
                            " could be read; Refresh (F5) reads them again");
    } else {
        TabStrip1->setTabText(2, "Events");
        Frames[3]->setTitle("Events in the database");
    }
    EnableToolbarButtons();
}

bool frmAdmin::EventsStillReading() {
    if (!eventsRead_)
        return false;
    platform::MsgBox(
        "The events are still being read from the database. Deleting, exporting and "
        "refreshing the list wait until all of them are in it.",
        platform::mb::Exclamation | platform::mb::OKOnly);
    return true;
}

}  // namespace kest
