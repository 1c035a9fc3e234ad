// The row-by-row table writer the server sends stored rows with, driven by
// the input: whatever it writes, the decoder reads, cell for cell; a call it
// refuses changes nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include "Fuzz.h"
#include "recordset/Wire.h"

using namespace kest;

// The input drives a WireTableWriter and, call by call, a Recordset `expected` that mirrors what
// it should have written; `next` is the field index of the next cell in the current row. Every
// cell is written to the writer first and mirrored only if the writer took it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<FieldDef> fields;
    for (int f = in.ConsumeIntegralInRange(1, 6); f > 0; --f)
        fields.push_back(
            {"F" + std::to_string(f),
             in.PickValueInArray({ValueType::Boolean, ValueType::Integer, ValueType::Double,
                                  ValueType::Date, ValueType::Text}),
             true});
    WireTableWriter writer(fields, in.ConsumeIntegralInRange<std::size_t>(0, 100));
    Recordset expected(fields);
    std::size_t next = 0;
    // Capping the mirror at 1000 records bounds a run however long the input is.
    while (in.remaining_bytes() > 0 && expected.size() < 1000) {
        const int op = in.ConsumeIntegralInRange(0, 5);
        Value v;
        try {
            switch (op) {
                case 0:
                    writer.addRow();
                    expected.appendRecord();
                    // The cells that follow a new row start again from its first field.
                    next = 0;
                    // A new row holds no value yet, so the loop goes round without reaching the
                    // store below.
                    continue;
                case 1:
                    writer.addNull();
                    v = Value::null();
                    break;
                case 2:
                    v = Value(in.ConsumeBool());
                    writer.addBool(v.asBool());
                    break;
                case 3: {
                    const auto i = in.ConsumeIntegral<int64_t>();
                    writer.addInt(i);
                    v = wholeNumber(i);
                    break;
                }
                case 4: {
                    const double d = in.ConsumeFloatingPoint<double>();
                    writer.addDouble(d);
                    // The writer is called before `fields[next]` is read, so a cell past the last
                    // field throws before that index is used; a Date field keeps the double as a
                    // Date.
                    v = fields[next].type == ValueType::Date ? Value(Date{d}) : Value(d);
                    break;
                }
                default:
                    v = Value(in.ConsumeRandomLengthString(6000));
                    writer.addText(v.asText());
            }
        } catch (const WireError&) {
            // A refused call stores nothing and leaves `next` as it was.
            continue;
        }
        expected.cellRef(expected.size() - 1, static_cast<int>(next++)) = v;
    }
    std::string message;
    try {
        message = writer.finish();
    } catch (const WireError&) {
        // Finishing may only be refused with a row whose cells stop short of its last field: with
        // 3 fields and 2 cells written, `next` is 2.
        FUZZ_CHECK(next != fields.size() && expected.size() > 0);
        return 0;
    }
    // Whatever the writer finished must decode, cell for cell, to the mirror.
    FUZZ_CHECK(fuzz::same(*decodeRecordset(message), expected));
    return 0;
}
