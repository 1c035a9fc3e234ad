// The server's dispatcher as a stranger reaches it, without a session: no
// request gets a ticket, a table, a key or a code, and no batch is decoded.

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "Fuzz.h"
#include "remote/Dispatcher.h"
#include "service/Provisioning.h"

using namespace kest;

namespace {

// The data source "Test" in a folder of its own, whose administrator's
// password no input holds.
struct Service {
    std::filesystem::path dir;
    std::shared_ptr<ServiceCore> core;
    Service() {
        char folder[] = "/tmp/kest-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(folder) != nullptr);
        dir = folder;
        std::string password(24, 'x');
        std::random_device random;
        for (char& c : password)
            c = static_cast<char>('a' + random() % 26);
        FUZZ_CHECK(initDataSource(
                       {.dataDir = dir, .dsn = "Test", .adminName = "admin", .password = password})
                       .ok());
        ServiceOptions options;
        options.failuresBeforeDelay = 1 << 30;  // no waiting between guesses
        core = std::make_shared<ServiceCore>(dir, options);
    }
    ~Service() {
        core.reset();
        std::filesystem::remove_all(dir);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Service service;
    static remote::Dispatcher dispatcher(service.core, 100);
    const std::string bytes(fuzz::bytes(data, size));
    rpc::Reply reply;
    dispatcher.answer(
        bytes, reply,
        [](rpc::Reply&) {
            FUZZ_CHECK(!"a part without a session");
            return false;
        },
        "fuzz");
    FUZZ_CHECK(reply.ticket().empty());
    rpc::Request request;
    if (!request.ParseFromString(bytes) || request.op_case() == rpc::Request::kValidLogon ||
        request.op_case() == rpc::Request::kVersion)
        return 0;
    FUZZ_CHECK(reply.error_number() != 0 && reply.recordset().empty() && reply.result() == 0 &&
               reply.code() == 0);
    FUZZ_CHECK(!request.has_update_rs() ||
               reply.error_description().find("could not be decoded") == std::string::npos);
    return 0;
}
