// The recordset's wire form, as a client or the server receives it: whatever
// decodes encodes, and decodes again to the same recordset.

#include "Fuzz.h"
#include "recordset/Wire.h"

using namespace kest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    DecodeLimits limits;
    limits.maxMemory = std::size_t{64} << 20;
    RecordsetPtr first;
    try {
        first = decodeRecordset(fuzz::bytes(data, size), limits);
    } catch (const WireError&) {
        return 0;
    }
    const std::string once = encodeRecordset(*first);
    const RecordsetPtr second = decodeRecordset(once);
    FUZZ_CHECK(fuzz::same(*first, *second));
    FUZZ_CHECK(encodeRecordset(*second) == once);
    const RecordsetPtr pending = decodeRecordset(encodeRecordset(*first, EncodeScope::Pending));
    FUZZ_CHECK(pending->size() == first->pendingCount());
    return 0;
}
