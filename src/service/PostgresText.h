#pragma once

// The text forms the PostgreSQL driver reads and writes: rows as the server
// sends them (one value per column, or COPY's text lines), parameters as it
// parses them, and the statements as it is given them.

#include <charconv>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/Connection.h"
#include "service/Result.h"

namespace kest::pg {

// A row whose values arrive as PostgreSQL's text output.
class TextRow : public RowView {
public:
    int64_t getInt(int column) const override {
        std::string_view t = getText(column);
        int64_t v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        return v;
    }
    double getDouble(int column) const override {
        std::string_view t = getText(column);
        double v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        return v;
    }
};

// One line of COPY's text format: values separated by tabs, \N for NULL,
// backslash escapes within values.
class CopyRow final : public TextRow {
public:
    // False when the line is not in that format.
    bool parse(const char* data, std::size_t size);
    int columnCount() const override { return static_cast<int>(fields_.size()); }
    bool isNull(int column) const override {
        return fields_[static_cast<std::size_t>(column)].data() == nullptr;
    }
    std::string_view getText(int column) const override {
        const std::string_view f = fields_[static_cast<std::size_t>(column)];
        return f.data() == nullptr ? std::string_view("") : f;
    }

private:
    bool unescape(std::string_view field);

    std::vector<std::string_view> fields_;
    std::string decoded_;
};

// Values as the text PostgreSQL parses; `null` marks the parameters that are
// NULL.
Result<std::vector<std::string>> texts(std::span<const Value> params, std::vector<bool>& null);
// Quoted identifiers in lower case, as PostgreSQL folds unquoted ones.
std::string foldIdentifiers(std::string_view sql);
// A SELECT.
bool isRead(std::string_view sql);
// SELECT … FOR UPDATE / FOR SHARE, which COPY does not take.
bool locksRows(std::string_view sql);

}  // namespace kest::pg
