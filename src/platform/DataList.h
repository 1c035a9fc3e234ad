#pragma once

#include <QListWidget>

namespace kest::platform {

// A list of text entries, each carrying a whole-number value; the control's
// value is the value of the selected entry.
class DataList : public QListWidget {
    Q_OBJECT

public:
    explicit DataList(QWidget* parent = nullptr);

    void addEntry(const QString& text, int value);
    // Selects the entry with that value; with none, nothing is selected.
    void setValue(int value);
    // The selected entry's value, or `none` when nothing is selected.
    int value(int none = 0) const;
    QString selectedText() const;
};

}  // namespace kest::platform
