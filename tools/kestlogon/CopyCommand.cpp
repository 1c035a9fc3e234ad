/*
 * Implements the copy, backup and restore subcommands. Each one parses its options and refuses
 * positional words or a missing name. It then starts a steady clock and passes the data folder,
 * the two names and a CopyOptions to the matching service call. withProgress fills those options,
 * adding a redrawn progress bar only when standard output is a terminal. report prints the source
 * and copy tallies table by table and returns success only when the CopyReport says it is
 * verified. The one start time feeds both the bar's rate and the closing summary's rate.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "ArgParser.h"
#include "Commands.h"
#include "service/DataSourceCopy.h"
#include "service/DataSources.h"
#include "service/Errors.h"

namespace kest::tool {

namespace {

using Clock = std::chrono::steady_clock;

// A monotonic clock is used, so a change of the wall clock cannot make the elapsed time or the
// rate negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bar redrawn in place on a terminal; elsewhere (a log, a pipe) nothing
// until the one summary line.
CopyOptions withProgress(bool replace, Clock::time_point start) {
    CopyOptions options;
    options.replace = replace;
    if (::isatty(STDOUT_FILENO) == 1)
        options.progress = [start](int64_t done, int64_t total) {
            constexpr int kWidth = 30;
            // For example, 250 done of 1000 gives 30*250/1000 = 7 '#' and 23 '.'; a total of zero
            // or less shows a full bar instead of dividing by zero.
            const int filled = total > 0 ? static_cast<int>(kWidth * done / total) : kWidth;
            const double seconds = secondsSince(start);
            // The leading "\r" moves back to the start of the line, so each call overwrites the
            // previous bar instead of adding a line.
            std::printf("\r[%s%s] %lld/%lld records, %.0f records/s ",
                        std::string(static_cast<std::size_t>(filled), '#').c_str(),
                        std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(),
                        static_cast<long long>(done), static_cast<long long>(total),
                        seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
            // The bar line never ends in a newline, so without this flush a line-buffered terminal
            // would not show it.
            std::fflush(stdout);
        };
    return options;
}

// The tallies side by side, then one line; exit 1 unless they all agree.
int report(const Result<CopyReport>& result, const std::string& what, Clock::time_point start,
           bool progress) {
    // Ends the bar's line first, so the table or the error message starts on a fresh line.
    if (progress)
        std::printf("\n");
    if (!result.ok())
        return reportError(result.error().number, result.error().description);
    const CopyReport& r = result.value();
    std::printf("%-20s %10s  %-32s  %-32s\n", "table", "records", "source checksum",
                "copy checksum");
    for (std::size_t i = 0; i < r.source.size(); ++i) {
        const TableTally& s = r.source[i];
        // Rows are paired by position, not by table name; a target list shorter than the source
        // prints an empty checksum and marks the row DIFFERS.
        const TableTally* t = i < r.target.size() ? &r.target[i] : nullptr;
        const bool same = t != nullptr && *t == s;
        std::printf("%-20s %10lld  %-32s  %-32s%s\n", s.table.c_str(),
                    static_cast<long long>(s.records), s.checksum.c_str(),
                    t != nullptr ? t->checksum.c_str() : "", same ? "" : "  DIFFERS");
    }
    // The exit code follows the report's own verified() verdict, not the per-row comparison
    // printed above.
    if (!r.verified())
        return reportError(err::kStorage, what + " differs from its source; nothing was written");
    // For example, 50000 records in 2.5 s prints 20000 records/s; an elapsed time of zero prints 0
    // rather than dividing by zero.
    const double seconds = secondsSince(start);
    std::printf("%s: %lld records in %.1f s (%.0f records/s), verified\n", what.c_str(),
                static_cast<long long>(r.records), seconds,
                seconds > 0 ? static_cast<double>(r.records) / seconds : 0.0);
    return kExitOk;
}

}  // namespace

int runCopy(const std::vector<std::string>& words) {
    // data-dir, from and to are read with value(); replace is read with flag().
    ArgParser args({"data-dir", "from", "to"}, {"replace"});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty() || !args.value("from") || !args.value("to"))
        return usageError("copy needs --from and --to and nothing else");
    const auto start = Clock::now();
    // Whether a progress callback was set is decided here, and report receives it as a bool so it
    // knows whether a bar line needs ending.
    const CopyOptions options = withProgress(args.flag("replace"), start);
    auto result = copyDataSource(dataDirOf(args), *args.value("from"), *args.value("to"), options);
    return report(result, "copy of " + *args.value("from") + " into " + *args.value("to"), start,
                  static_cast<bool>(options.progress));
}

int runBackup(const std::vector<std::string>& words) {
    ArgParser args({"data-dir", "dsn", "to"}, {});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty() || !args.value("dsn") || !args.value("to"))
        return usageError("backup needs --dsn and --to and nothing else");
    const auto start = Clock::now();
    // Backup passes replace as false, since it has no --replace option.
    const CopyOptions options = withProgress(false, start);
    auto result = backupDataSource(dataDirOf(args), *args.value("dsn"), *args.value("to"), options);
    return report(result, "backup of " + *args.value("dsn") + " in " + *args.value("to"), start,
                  static_cast<bool>(options.progress));
}

int runRestore(const std::vector<std::string>& words) {
    ArgParser args({"data-dir", "from", "dsn"}, {"replace"});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty() || !args.value("from") || !args.value("dsn"))
        return usageError("restore needs --from and --dsn and nothing else");
    const auto start = Clock::now();
    // Restore handles --replace and progress the same way copy does.
    const CopyOptions options = withProgress(args.flag("replace"), start);
    auto result =
        restoreDataSource(dataDirOf(args), *args.value("from"), *args.value("dsn"), options);
    return report(result, "restore of " + *args.value("from") + " into " + *args.value("dsn"),
                  start, static_cast<bool>(options.progress));
}

}  // namespace kest::tool
