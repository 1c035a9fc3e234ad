// Figures of the list view on a million rows of six columns, each a ratio
// against the same work on plain standard containers in the same process.

#include <QApplication>
#include <QHeaderView>
#include <QTest>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "../BenchSupport.h"
#include "platform/CsvExport.h"
#include "platform/ListView.h"

namespace {

using kest::bench::median;
using kest::bench::report;
using kest::bench::residentBytes;
using kest::bench::seconds;

constexpr int kColumns = 6;

// The texts of row i, as a view fills them: a name, numbers, a date, a
// zero-padded sort copy.
QString cell(int row, int column) {
    switch (column) {
        case 0:
            return QString("user%1").arg((row * 7919) % 1000003);
        case 1:
            return QString::number(row);
        case 2:
            return QString("Firstname %1").arg(row % 977);
        case 3:
            return QString("2026-%1-%2 10:%3:00")
                .arg(1 + row % 12, 2, 10, QChar('0'))
                .arg(1 + row % 28, 2, 10, QChar('0'))
                .arg(row % 60, 2, 10, QChar('0'));
        case 4:
            return QString::number((row * 31) % 100000).rightJustified(10, '0');
        default:
            return QString("Some description of row %1").arg(row % 5003);
    }
}

}  // namespace

// One narrowing keystroke in the find text against one case-ignoring scan
// of the same visible texts; exporting every row against writing the same
// texts with fwrite.
void findAndExport(kest::platform::ListView& lv, const std::vector<std::vector<QString>>& plain) {
    std::vector<std::string> texts;  // the visible cells, row by row
    for (const auto& row : plain)
        for (int c = 0; c < kColumns; ++c)
            if (c != 4)
                texts.push_back(row[static_cast<std::size_t>(c)].toStdString());
    const std::string needle = "user12";
    std::size_t found = 0;
    const double scan = seconds([&] {
        for (const std::string& t : texts)
            found +=
                std::search(t.begin(), t.end(), needle.begin(), needle.end(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                }) != t.end();
    });
    lv.setFindText("user1");
    QApplication::processEvents();
    const double keystroke = seconds([&] {
        lv.setFindText("user12");
        QApplication::processEvents();
    });
    std::printf("find: %d of %d rows shown, %zu cells match\n", lv.shownCount(), lv.count(), found);
    report("FindKeystroke", keystroke, scan, 2.0);
    lv.setFindText("");
    QApplication::processEvents();

    const std::string path = "/tmp/kest-bench-export.csv";
    const double written = seconds([&] {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::size_t i = 0;
        for (std::size_t r = 0; r < plain.size(); ++r) {
            for (int c = 0; c < kColumns - 1; ++c, ++i) {
                std::fwrite(texts[i].data(), 1, texts[i].size(), f);
                std::fputc(c + 1 < kColumns - 1 ? ',' : '\r', f);
            }
            std::fputc('\n', f);
        }
        std::fclose(f);
    });
    QString error;
    const double exported = seconds(
        [&] { kest::platform::WriteListCsv(lv, QString::fromStdString(path), nullptr, error); });
    std::remove(path.c_str());
    report("Export10e6", exported, written, 2.0);
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int rows = 1000000;
    if (const char* env = std::getenv("KEST_BENCH_ROWS"))
        rows = std::max(1000, std::atoi(env));
    std::printf("list view: %d rows of %d columns\n", rows, kColumns);

    auto fillView = [&](kest::platform::ListView& lv) {
        lv.reserve(rows);  // as the views do, knowing the recordset's count
        for (int r = 0; r < rows; ++r) {
            auto item = lv.addItem("K" + QString::number(r), cell(r, 0));
            for (int c = 1; c < kColumns; ++c)
                lv.setSubItem(item, c, cell(r, c));
        }
        (void)lv.itemAt(0);
        QApplication::processEvents();
    };
    auto fillPlain = [&](std::vector<std::vector<QString>>& table) {
        table.clear();
        table.reserve(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            std::vector<QString> row;
            row.reserve(kColumns + 1);
            row.push_back("K" + QString::number(r));
            for (int c = 0; c < kColumns; ++c)
                row.push_back(cell(r, c));
            table.push_back(std::move(row));
        }
    };

    // Memory: one fill of the list view, measured on its own.
    long before = residentBytes();
    auto measured = std::make_unique<kest::platform::ListView>();
    for (int c = 0; c < kColumns; ++c)
        measured->addColumn(QString("Column %1").arg(c + 1), 1500);
    measured->resize(800, 600);
    measured->show();
    fillView(*measured);
    long after = residentBytes();
    std::printf("ListViewMemoryPerRow: %.0f bytes resident per row of %d columns (goal 120)\n",
                static_cast<double>(after - before) / rows, kColumns);
    measured.reset();

    std::vector<double> fillSubject, fillBaseline, sortSubject, sortBaseline, reverseSubject;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<QString>> plain;
        fillBaseline.push_back(seconds([&] { fillPlain(plain); }));

        // The columns of the Events view: the second sorts by a hidden
        // zero-padded partner named in its Tag.
        kest::platform::ListView lv;
        for (int c = 0; c < kColumns; ++c)
            lv.addColumn(QString("Column %1").arg(c + 1), c == 4 ? 0 : 1500, Qt::AlignLeft,
                         c == 1 ? "5" : "");
        QObject::connect(&lv, &kest::platform::ListView::columnClick, [&lv](int index) {
            bool ok = false;
            int n = lv.columnTag(index).toInt(&ok);
            if (!ok)
                n = index;
            if (lv.sortKey() + 1 == n) {
                lv.setSortOrder(1 - lv.sortOrder());
            } else {
                lv.setSortKey(n - 1);
                lv.setSortOrder(0);
            }
            lv.setSorted(true);
        });
        lv.resize(800, 600);
        lv.show();
        fillSubject.push_back(seconds([&] { fillView(lv); }));

        // Two clicks on a header, as the user makes them, each until the
        // rows are in their new order and laid out; first the names, then
        // the numbers by their hidden copy.
        auto click = [&](int column) {
            QHeaderView* header = lv.header();
            const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
            return seconds([&] {
                QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                                  QPoint(x, header->height() / 2));
                (void)lv.itemAt(0);
                QApplication::processEvents();
            });
        };
        for (int column : {0, 1}) {
            // The baseline sorts the same column's texts, folded beforehand.
            const std::size_t source = column == 0 ? 1 : 5;
            std::vector<std::string> keys;
            keys.reserve(plain.size());
            for (const auto& row : plain)
                keys.push_back(row[source].toCaseFolded().toStdString());
            sortBaseline.push_back(seconds([&] { std::sort(keys.begin(), keys.end()); }));
            sortSubject.push_back(click(column));
            reverseSubject.push_back(click(column));
        }
        if (round == 0)
            findAndExport(lv, plain);
    }
    report("ListViewFill", median(fillSubject), median(fillBaseline), 2.0);
    report("ListViewSort", median(sortSubject), median(sortBaseline), 1.5);
    report("ListViewReverse", median(reverseSubject), median(sortBaseline), 0.2);
    return 0;
}
