/*
 * Entry point of kestlogon. It takes the first argument as the subcommand and passes the remaining
 * arguments to the matching run function, whose result becomes the exit code. It also defines the
 * helpers shared by the subcommands: the usage text, error printing, reading a line from standard
 * input and choosing the data folder. A std::exception that escapes a subcommand ends the program
 * with kInternal and exit code 1.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ArgParser.h"
#include "Commands.h"
#include "service/DataSources.h"
#include "service/Errors.h"

namespace kest::tool {

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  kestlogon init  [--data-dir DIR] --dsn NAME --admin NAME [--demo]\n"
    "                  [--pg-dbname DB [--pg-host H] [--pg-port P] [--pg-user U]\n"
    "                   [--pg-schema S] [--pg-password-file F]\n"
    "                   [--pg-sslmode MODE] [--pg-sslrootcert F]]\n"
    "                  (the password is read from standard input)\n"
    "  kestlogon migrate [--data-dir DIR] --dsn NAME\n"
    "  kestlogon serve [--data-dir DIR] --listen ADDR:PORT [--tls-cert F --tls-key F]\n"
    "                  [--pid-file F] [--max-calls N] [--request-timeout SECONDS]\n"
    "                  (answers grpc.health.v1.Health: SERVING while every data\n"
    "                   source answers)\n"
    "  kestlogon call  [--server HOST[:PORT]] [--data-dir DIR] --dsn NAME --user NAME\n"
    "                  OPERATION [ARG...]\n"
    "                  (the password is read from standard input)\n"
    "  kestlogon copy  [--data-dir DIR] --from NAME --to NAME [--replace]\n"
    "                  (every record, the key counters and the key file; --replace\n"
    "                   lets it replace a target that holds more than init wrote)\n"
    "  kestlogon backup  [--data-dir DIR] --dsn NAME --to FILE\n"
    "  kestlogon restore [--data-dir DIR] --from FILE --dsn NAME [--replace]\n"
    "                  (a backup holds the data source's key: keep it as secret\n"
    "                   as the key file itself)\n"
    "operations of call:\n"
    "  GetTable TABLE             prints the table as CSV with a header line\n"
    "  GetUniqueID FIELD          prints a new key value for FIELD\n"
    "  ValidateID FIELD TABLE     prints the number of records repaired\n"
    "  Version                    prints the version once the service answers\n"
    "  ValidLogon                 prints the logon result\n"
    "  ChangePassword             reads the new password from the second line of\n"
    "                             standard input; prints the result\n"
    "--data-dir defaults to $KESTLOGON_DATA_DIR, else $XDG_DATA_HOME/kestlogon,\n"
    "else ~/.local/share/kestlogon.\n";

}  // namespace

// With an empty problem only the usage text is printed.
int usageError(const std::string& problem) {
    if (!problem.empty())
        std::cerr << "kestlogon: " << problem << "\n";
    std::cerr << kUsage;
    return kExitUsage;
}

int reportError(int number, const std::string& description) {
    // std::endl flushes, so the message appears even if the process ends right after.
    std::cerr << "error " << number << ": " << description << std::endl;
    return kExitError;
}

bool readSecretLine(std::string& line) {
    if (!std::getline(std::cin, line))
        return false;
    // Removes one trailing CR, so a CRLF line end does not become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::filesystem::path dataDirOf(const ArgParser& args) {
    // Falls back to defaultDataDir() when --data-dir is absent.
    return args.value("data-dir") ? std::filesystem::path(*args.value("data-dir"))
                                  : defaultDataDir();
}

}  // namespace kest::tool

int main(int argc, char** argv) {
    using namespace kest::tool;
    // std::min keeps the start within range: with argc 1 the range is argv+1 to argv+1 and words
    // is empty. For example, "kestlogon copy --from a --to b" gives {"--from","a","--to","b"}.
    std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
    // With no argument the command is empty, matches nothing below and ends in the "no subcommand"
    // usage error.
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "init")
            return runInit(words);
        if (command == "migrate")
            return runMigrate(words);
        if (command == "serve")
            return runServe(words);
        if (command == "call")
            return runCall(words);
        if (command == "copy")
            return runCopy(words);
        if (command == "backup")
            return runBackup(words);
        if (command == "restore")
            return runRestore(words);
        // Help goes to standard output with exit code 0, unlike usageError, which writes to
        // standard error and returns 2.
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << kUsage;
            return kExitOk;
        }
        if (command == "--version") {
            std::cout << KEST_VERSION_MAJOR << "." << KEST_VERSION_MINOR << "."
                      << KEST_VERSION_PATCH << "\n";
            return kExitOk;
        }
    } catch (const std::exception& e) {
        // Only std::exception and types derived from it are caught here.
        return reportError(kest::err::kInternal, std::string("unexpected failure: ") + e.what());
    }
    // Any unmatched name, including an empty one, ends here with exit code 2.
    return usageError(command.empty() ? "no subcommand" : "unknown subcommand " + command);
}
