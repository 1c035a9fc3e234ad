/*
 * Wraps a Connection so that one planned execute, writing query or commit fails with
 * err::kStorage, while every other call goes to the inner connection unchanged. The shared
 * FaultPlan decides which call fails: due() counts down the calls that match its call kind and
 * statement text, and fails the one that brings the count to zero. Every connection of a data
 * source shares one plan, so the count runs across all of them.
 */
#include "support/FaultyConnection.h"

#include "service/Errors.h"

namespace kest::test {

namespace {

class FaultyConnection : public Connection {
public:
    FaultyConnection(std::unique_ptr<Connection> inner, std::shared_ptr<FaultPlan> plan)
        : inner_(std::move(inner)), plan_(std::move(plan)) {}

    Dialect dialect() const override { return inner_->dialect(); }
    std::string param(int n) const override { return inner_->param(n); }
    Status execute(std::string_view sql, std::span<const Value> params, int64_t* changed) override {
        if (due(FaultPlan::Call::Execute, sql))
            return fail(err::kStorage, "injected failure of: " + std::string(sql));
        return inner_->execute(sql, params, changed);
    }
    // SELECTs pass untouched and never use up the count.
    Status query(std::string_view sql, std::span<const Value> params,
                 const std::function<void(const RowView&)>& onRow) override {
        // A write that answers rows (INSERT ... RETURNING) fails as an execute.
        if (!sql.starts_with("SELECT") && due(FaultPlan::Call::Execute, sql))
            return fail(err::kStorage, "injected failure of: " + std::string(sql));
        return inner_->query(sql, params, onRow);
    }
    Status begin() override { return inner_->begin(); }
    Status commit() override {
        // A commit has no statement text, so it matches only a plan armed with an empty statement:
        // find of a non-empty text in an empty view gives npos.
        if (due(FaultPlan::Call::Commit, {}))
            return fail(err::kStorage, "injected failure of the commit");
        return inner_->commit();
    }
    Status rollback() override { return inner_->rollback(); }
    bool lastFailureTransient() const override { return inner_->lastFailureTransient(); }

private:
    // Each matching call lowers remaining by one; for example, arm(Execute, 2, "INSERT") lets the
    // first INSERT through (2 to 1) and fails the second (1 to 0), and from then on remaining 0
    // disarms the plan.
    bool due(FaultPlan::Call call, std::string_view sql) {
        FaultPlan& p = *plan_;
        if (p.remaining == 0 || p.call != call || sql.find(p.statement) == std::string_view::npos)
            return false;
        p.fired = --p.remaining == 0;  // stays once set: a disarmed plan returns above
        return p.fired;
    }

    std::unique_ptr<Connection> inner_;
    std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

std::unique_ptr<Connection> faultyConnection(std::unique_ptr<Connection> inner,
                                             std::shared_ptr<FaultPlan> plan) {
    return std::make_unique<FaultyConnection>(std::move(inner), std::move(plan));
}

}  // namespace kest::test
