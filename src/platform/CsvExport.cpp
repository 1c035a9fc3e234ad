#include "platform/CsvExport.h"

#include <QHeaderView>
#include <QSaveFile>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ListView.h"

namespace kest::platform {

namespace {

// The bytes that put a field in quotes: a comma, a quote, CR and LF.
constexpr auto kQuoted = [] {
    std::array<bool, 256> quoted{};
    for (unsigned char c : {',', '"', '\r', '\n'})
        quoted[c] = true;
    return quoted;
}();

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

// Each byte is looked at once: plain bytes up to the first one that needs
// quotes, then only quotes, which are doubled.
void appendField(std::string& out, std::string_view field) {
    const char* const begin = field.data();
    const char* const end = begin + field.size();
    const char* p = begin;
    while (p != end && !kQuoted[static_cast<unsigned char>(*p)])
        ++p;
    const bool formula = startsFormula(field);
    if (p == end) {
        if (formula)
            out.push_back('\'');
        out.append(field);
        return;
    }
    out.push_back('"');
    if (formula)
        out.push_back('\'');
    const char* run = begin;
    for (; p != end; ++p) {
        if (*p == '"') {
            out.append(run, p + 1);
            out.push_back('"');
            run = p + 1;
        }
    }
    out.append(run, end);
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
    out.reserve((1u << 20) + 4096);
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

    // The texts are written as the list holds them, in UTF-8, one row
    // handle after another; the rows are looked up again after each ask, as
    // the events it lets run may change the list.
    const int total = lv.shownCount();
    constexpr int kRowsBetweenAsks = 4096;
    const std::vector<ListView::ListItem>* shown = &lv.shownItems();
    for (int p = 0; p < total; ++p) {
        if (p % kRowsBetweenAsks == 0 && goOn) {
            if (!goOn(p, total)) {
                file.cancelWriting();
                return false;
            }
            shown = &lv.shownItems();
        }
        const ListView::ListItem item = static_cast<std::size_t>(p) < shown->size()
                                            ? (*shown)[static_cast<std::size_t>(p)]
                                            : ListView::kNoItem;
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
