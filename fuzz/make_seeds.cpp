// Writes the seed corpus of the targets that read recordsets and requests,
// from real recordsets: every kind of value, texts of 0, 15, 16 and 5000
// bytes, Nulls, whole numbers beyond 32 bits, every record status. Run from
// the fuzz folder: fuzz_make_seeds corpus

#include <fstream>

#include "kestlogon.pb.h"
#include "recordset.pb.h"
#include "recordset/Wire.h"

using namespace kest;

namespace {

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "corpus";
    Recordset rs({{"ID", ValueType::Integer, false},
                  {"Flag", ValueType::Boolean},
                  {"Amount", ValueType::Double},
                  {"When", ValueType::Date},
                  {"Text", ValueType::Text}});
    const Value rows[][5] = {
        {Value(int32_t{1}), Value(true), Value(0.1), Value(makeDate(100, 1, 1, 12)), Value("")},
        {wholeNumber(5000000000), Value(false), Value(-1e300),
         Value(makeDate(9999, 12, 31, 23, 59, 59)), Value(std::string(15, 'f'))},
        {wholeNumber(-5000000000), Value::null(), Value(3108022367505721.0), Value(Date{-1.25}),
         Value(std::string(16, 's'))},
        {Value(int32_t{-2147483647}), Value(), Value::null(), Value::null(),
         Value(std::string(5000, 'x'))},
    };
    const RecordStatus statuses[] = {RecordStatus::Unmodified, RecordStatus::Modified,
                                     RecordStatus::New, RecordStatus::Deleted};
    for (std::size_t r = 0; r < 4; ++r) {
        rs.appendRecord(statuses[r]);
        for (int f = 0; f < 5; ++f)
            rs.cellRef(r, f) = rows[r][f];
    }
    for (int f = 0; f < 5; ++f) {
        rs.setOriginal(1, f, rows[0][f]);
        rs.setOriginal(3, f, rows[2][f]);
    }
    const std::string all = encodeRecordset(rs),
                      pending = encodeRecordset(rs, EncodeScope::Pending);
    put(dir + "/recordset_wire/every_kind", all);
    put(dir + "/recordset_wire/pending", pending);
    put(dir + "/recordset_wire/empty", encodeRecordset(Recordset({{"ID", ValueType::Integer}})));

    rpc::Reply reply;
    reply.set_result(-1);
    reply.set_recordset(all);
    put(dir + "/request_framing/reply", reply.SerializeAsString());
    // A request of each kind on the data source "Test", with a forged ticket.
    const std::string dsn = "Test", ticket = dsn + "/" + std::string(64, '0');
    rpc::Request r;
    r.set_ticket(ticket);
    const auto op = [&](const char* name, auto* args, const auto& fill) {
        args->set_dsn(dsn);
        fill(*args);
        put(dir + "/dispatcher/" + name, r.SerializeAsString());
    };
    op("update_rs", r.mutable_update_rs(), [&](auto& a) {
        a.set_recordset(pending);
        a.set_table("Users");
    });
    op("get_table", r.mutable_get_table(), [](auto& a) { a.set_table("Users"); });
    op("change_password", r.mutable_change_password(), [&](auto& a) { a.set_user_record(all); });
    op("valid_logon", r.mutable_valid_logon(), [](auto& a) { a.set_user_name("admin"); });
    r.mutable_password_code()->set_moment(45000.5);
    put(dir + "/dispatcher/password_code", r.SerializeAsString());

    // A wide cell the encoder never makes: 1.5 in a whole-number field.
    wire::Recordset forged;
    forged.ParseFromString(encodeRecordset(rs));
    wire::Column& ids = *forged.mutable_columns(0);
    ids.set_kinds(std::string("\0\3\3\0", 4));
    ids.set_doubles(0, 1.5);
    put("regressions/recordset_wire/wide_one_and_a_half", forged.SerializeAsString());
    return 0;
}
