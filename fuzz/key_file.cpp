// A key file's text, as an operator keeps it or a backup carries it: every
// key that loads is written back to a text that loads to the same key.

#include "Fuzz.h"
#include "service/Password.h"

using namespace kest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto key = parseKeyFile(std::string(fuzz::bytes(data, size)), "fuzz.key");
    if (!key.ok())
        return 0;
    const auto back = parseKeyFile(keyFileText(key.value()), "fuzz.key");
    FUZZ_CHECK(back.ok() && back.value().pepper == key.value().pepper &&
               back.value().opsLimit == key.value().opsLimit &&
               back.value().memLimit == key.value().memLimit);
    return 0;
}
