// datasources.conf as an operator edits it: every entry that loads can be
// saved, and its saved section loads back to the same entry.

#include "service/DataSources.h"
#include "Fuzz.h"

using namespace kest;

namespace {

auto fieldsOf(const DataSourceConfig& c) {
    return std::tie(c.name, c.driver, c.database, c.keyFile, c.host, c.port, c.dbname, c.user,
                    c.schema, c.passwordFile, c.sslMode, c.sslRootCert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto loaded = parseDataSources(fuzz::bytes(data, size));
    if (!loaded.ok())
        return 0;
    std::string file;
    for (const DataSourceConfig& entry : loaded.value()) {
        const auto section = dataSourceSection(entry);
        FUZZ_CHECK(section.ok());
        const auto back = parseDataSources(section.value());
        FUZZ_CHECK(back.ok() && back.value().size() == 1 &&
                   fieldsOf(back.value()[0]) == fieldsOf(entry));
        file += section.value() + "\n";
    }
    const auto all = parseDataSources(file);
    FUZZ_CHECK(all.ok() && all.value().size() == loaded.value().size());
    return 0;
}
