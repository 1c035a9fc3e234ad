#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "ArgParser.h"
#include "Commands.h"
#include "remote/HostPort.h"
#include "remote/ObjectFactory.h"
#include "remote/RemoteServer.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/EventLog.h"
#include "service/LocalBusinessRules.h"

namespace kest::tool {

int runServe(const std::vector<std::string>& words) {
    ArgParser args(
        {"data-dir", "listen", "tls-cert", "tls-key", "pid-file", "max-calls", "request-timeout"},
        {});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty())
        return usageError("serve takes no words besides its options");
    if (args.value("tls-cert").has_value() != args.value("tls-key").has_value())
        return usageError("--tls-cert and --tls-key go together");

    const std::filesystem::path dataDir = dataDirOf(args);
    ServerOptions options;
    options.listen = args.value("listen").value_or("127.0.0.1:" + std::to_string(kDefaultPort));
    options.tlsCertFile = args.value("tls-cert").value_or("");
    options.tlsKeyFile = args.value("tls-key").value_or("");
    // Whole numbers in range, or the defaults.
    auto number = [&](const char* name, long low, long high, long& out) {
        const auto text = args.value(name);
        if (!text)
            return true;
        char* end = nullptr;
        out = std::strtol(text->c_str(), &end, 10);
        return !text->empty() && *end == '\0' && out >= low && out <= high;
    };
    long calls = options.maxCalls;
    long timeout = static_cast<long>(options.requestTimeout.count() / 1000);
    if (!number("max-calls", 1, 100000, calls))
        return usageError("--max-calls takes a whole number from 1 to 100000");
    if (!number("request-timeout", 1, 3600, timeout))
        return usageError("--request-timeout takes whole seconds from 1 to 3600");
    options.maxCalls = static_cast<int>(calls);
    options.requestTimeout = std::chrono::seconds(timeout);
    auto address = remote::parseHostPort(options.listen, kDefaultPort, true);
    if (!address)
        return usageError(address.error().description);
    options.listen = address.value().target();

    // The signals that stop the server are taken by sigwait below, on this
    // thread; blocking them first keeps gRPC's threads, which inherit the
    // mask, from being chosen to receive them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Each recorded event, one JSON line at a time, for the log collectors
    // that read this program's standard error (the journal, under systemd).
    setEventJournal([](const std::string& line) {
        const std::string whole = line + "\n";
        std::fwrite(whole.data(), 1, whole.size(), stderr);
        std::fflush(stderr);
    });
    // The operator learns each change of health from the log and from
    // systemctl status; load balancers from the health service.
    options.onHealth = [](bool serving, const std::string& why) {
        const std::string line =
            serving ? "serving: every data source answers" : "not serving: " + why;
        std::fprintf(stderr, "kestlogon: %s\n", line.c_str());
        std::fflush(stderr);
        sd_notifyf(0, "STATUS=%s", line.c_str());
    };
    auto server = RemoteServer::start(LocalBusinessRules::coreFor(dataDir), options);
    if (!server)
        return reportError(server.error().number, server.error().description);

    remote::HostPort bound = address.value();
    bound.port = server.value()->port();
    const auto pidFile = args.value("pid-file");
    if (pidFile) {
        std::ofstream out(*pidFile, std::ios::trunc);
        out << getpid() << "\n";
        if (!out) {
            server.value()->shutdown();
            return reportError(err::kBadArgument, "cannot write the pid file " + *pidFile);
        }
    }
    std::cout << "listening on " << bound.target() << std::endl;
    // Under systemd (Type=notify) the start is done only now: the port
    // answers and the data sources have been asked. Elsewhere nothing.
    sd_notify(0, "READY=1");

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    std::cerr << "kestlogon: stopping on signal " << received << std::endl;
    sd_notify(0, "STOPPING=1");
    server.value()->shutdown();
    server.value()->wait();
    if (pidFile)
        std::remove(pidFile->c_str());
    return kExitOk;
}

}  // namespace kest::tool
