#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/BusinessRules.h"

namespace kest::test {

// A service object that passes every call to a real one and lets a test
// watch what the windows send and bend what they get back.
class StandInService : public IBusinessRules {
public:
    explicit StandInService(BusinessObjectPtr real) : real_(std::move(real)) {}

    struct LogonCall {
        std::string db, user, password;
    };
    std::vector<LogonCall> logons;
    int versionCalls = 0;

    // When set, ValidLogon answers this (after the real call ran).
    std::optional<Result<int32_t>> logonAnswer;
    // When set, replaces the record that ValidLogon hands back.
    std::function<void(RecordsetPtr&)> bendRecord;
    std::optional<Error> versionError;
    int updateCalls = 0;
    // When set, UpdateRS answers this without calling the real service.
    std::optional<Result<int32_t>> updateAnswer;
    // When set, UpdateRS hands this back through its argument.
    RecordsetPtr updateReplacement;
    // When set, ChangePassword answers this without calling the real service.
    std::optional<Result<int32_t>> changeAnswer;

    // When set, tables read in parts come in parts of this many records,
    // and `beforePart` runs on the reading thread before the part numbered
    // from 0 is handed on: it may hold the read, or end it with an Error.
    std::size_t partRows = 0;
    std::function<std::optional<Error>(int part, ReadCancel* cancel)> beforePart;

    Result<RecordsetPtr> GetTable(std::string& db, const std::string& table) override {
        return real_->GetTable(db, table);
    }
    Result<RecordsetPtr> GetTableInParts(std::string& db, const std::string& table,
                                         std::size_t rows, const TablePart& part,
                                         ReadCancel* cancel) override {
        int n = 0;
        std::optional<Error> failed;
        auto read = real_->GetTableInParts(
            db, table, partRows ? partRows : rows,
            [&](RecordsetPtr p) {
                if (!failed && beforePart)
                    failed = beforePart(n++, cancel);
                if (!failed)
                    part(std::move(p));
            },
            cancel);
        return failed ? Result<RecordsetPtr>(*failed) : read;
    }
    Result<int32_t> UpdateRS(std::string& db, RecordsetPtr& rs, std::string& table) override {
        ++updateCalls;
        if (updateReplacement)
            rs = updateReplacement;
        return updateAnswer ? *updateAnswer : real_->UpdateRS(db, rs, table);
    }
    Result<int32_t> GetUniqueID(std::string& db, const std::string& key) override {
        return real_->GetUniqueID(db, key);
    }
    Result<int32_t> ValidateID(std::string& db, const std::string& key,
                               const std::string& table) override {
        return real_->ValidateID(db, key, table);
    }
    Status Version(bool flag) override {
        ++versionCalls;
        return versionError ? Status(*versionError) : real_->Version(flag);
    }
    Result<int32_t> ValidLogon(std::string& db, std::string& user, std::string& password,
                               RecordsetPtr& record) override {
        logons.push_back({db, user, password});
        Result<int32_t> r = real_->ValidLogon(db, user, password, record);
        if (bendRecord)
            bendRecord(record);
        return logonAnswer ? *logonAnswer : r;
    }
    Result<int32_t> ChangePassword(std::string& db, RecordsetPtr& record, std::string& oldPw,
                                   std::string& newPw) override {
        return changeAnswer ? *changeAnswer : real_->ChangePassword(db, record, oldPw, newPw);
    }
    Result<double> PasswordCode(std::string& pw, double& moment) override {
        return real_->PasswordCode(pw, moment);
    }

private:
    BusinessObjectPtr real_;
};

}  // namespace kest::test
