#include "platform/CsvExport.h"

#include <QHeaderView>
#include <QSaveFile>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ListView.h"

namespace kest::platform {

namespace {

// A spreadsheet runs a cell that starts with one of these as a formula;
// anyone with an account can type one into a name, a value or a list entry.
// An apostrophe before it makes the cell plain text, shown without the
// apostrophe.
bool startsFormula(std::string_view field) {
    if (field.empty())
        return false;
    const char c = field.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

void appendField(std::string& out, std::string_view field) {
    const bool formula = startsFormula(field);
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        if (formula)
            out.push_back('\'');
        out.append(field);
        return;
    }
    out.push_back('"');
    if (formula)
        out.push_back('\'');
    for (char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

bool WriteListCsv(const ListView& lv, const QString& path,
                  const std::function<bool(int done, int total)>& goOn, QString& error) {
    error.clear();
    std::vector<int> columns;  // 1-based, in on-screen order
    const QHeaderView* header = lv.header();
    for (int v = 0; v < header->count(); ++v) {
        const int logical = header->logicalIndex(v);
        if (!header->isSectionHidden(logical) && header->sectionSize(logical) > 0)
            columns.push_back(logical + 1);
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    std::string out;
    auto endLine = [&] {
        out.append("\r\n");
        if (out.size() >= (1u << 20)) {
            file.write(out.data(), static_cast<qint64>(out.size()));
            out.clear();
        }
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        appendField(out, lv.columnText(columns[i]).toStdString());
    }
    endLine();

    const int total = lv.shownCount();
    constexpr int kRowsBetweenAsks = 4096;
    for (int p = 0; p < total; ++p) {
        if (p % kRowsBetweenAsks == 0 && goOn && !goOn(p, total)) {
            file.cancelWriting();
            return false;
        }
        const ListView::ListItem item = lv.itemAt(p);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            appendField(out, lv.textUtf8(item, columns[i]));
        }
        endLine();
    }
    file.write(out.data(), static_cast<qint64>(out.size()));
    // A cancel that came during the last rows still counts.
    if (goOn && !goOn(total, total)) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace kest::platform
