// Figures of the list view on a million rows of six columns, each a ratio
// against the same work on plain standard containers in the same process.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "../BenchSupport.h"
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

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int rows = 1000000;
    if (const char* env = std::getenv("KEST_BENCH_ROWS"))
        rows = std::max(1000, std::atoi(env));
    std::printf("list view: %d rows of %d columns\n", rows, kColumns);

    auto fillView = [&](kest::platform::ListView& lv) {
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
    std::printf("ListViewPeakMemoryPerRow: %.0f bytes per row of %d columns\n",
                static_cast<double>(after - before) / rows, kColumns);
    measured.reset();

    std::vector<double> fillSubject, fillBaseline, sortSubject, sortBaseline;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<QString>> plain;
        fillBaseline.push_back(seconds([&] { fillPlain(plain); }));

        kest::platform::ListView lv;
        for (int c = 0; c < kColumns; ++c)
            lv.addColumn(QString("Column %1").arg(c + 1), c == 4 ? 0 : 1500);
        lv.resize(800, 600);
        lv.show();
        fillSubject.push_back(seconds([&] { fillView(lv); }));

        // Sorting by the name, then by the hidden sort copy: each from the
        // order the one before left.
        for (int key : {0, 4}) {
            sortSubject.push_back(seconds([&] {
                lv.setSortKey(key);
                lv.setSortOrder(0);
                lv.setSorted(true);
                (void)lv.itemAt(0);
                QApplication::processEvents();
            }));
            const std::size_t column = static_cast<std::size_t>(key) + 1;
            sortBaseline.push_back(seconds([&] {
                std::vector<int> order(plain.size());
                std::iota(order.begin(), order.end(), 0);
                std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                    return QString::compare(plain[static_cast<std::size_t>(a)][column],
                                            plain[static_cast<std::size_t>(b)][column],
                                            Qt::CaseInsensitive) < 0;
                });
                std::vector<std::vector<QString>> sortedRows;
                sortedRows.reserve(plain.size());
                for (int i : order)
                    sortedRows.push_back(std::move(plain[static_cast<std::size_t>(i)]));
                plain = std::move(sortedRows);
            }));
        }
    }
    report("ListViewFill", median(fillSubject), median(fillBaseline), 2.0);
    report("ListViewSort", median(sortSubject), median(sortBaseline), 1.5);
    return 0;
}
