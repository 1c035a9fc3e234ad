#include "platform/SortRanks.h"

#include <QChar>
#include <QString>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/TextColumn.h"

namespace kest::platform {

namespace {

// UTF-8's encoding of any value up to 0x10FFFF, surrogates included: its
// byte order is the order of the values.
void appendValue(char32_t v, std::string& out) {
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (v >> 6)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (v >> 12)));
        out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (v >> 18)));
        out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

// Texts that are their own key: ASCII without capitals, such as the
// zero-padded numbers and dates of the hidden sort columns.
bool isOwnKey(std::string_view utf8) {
    return std::none_of(utf8.begin(), utf8.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
    });
}

// Eight bytes of a key from `from` on as one number, zeros past its end, so
// that most comparisons of a sort are one or two integer comparisons.
uint64_t prefixOf(std::string_view key, std::size_t from) {
    unsigned char bytes[8] = {};
    if (key.size() > from)
        std::memcpy(bytes, key.data() + from, std::min<std::size_t>(8, key.size() - from));
    uint64_t prefix = 0;
    for (unsigned char b : bytes)
        prefix = (prefix << 8) | b;
    return prefix;
}

}  // namespace

void appendSortKey(std::string_view utf8, std::string& key) {
    if (std::all_of(utf8.begin(), utf8.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : utf8)
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
        return;
    }
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // As the case-insensitive comparison does: a low surrogate after a high
    // one stands for the folded pair, every other unit for its own fold.
    char16_t last = 0;
    for (QChar c : text) {
        const char16_t unit = c.unicode();
        char32_t value = unit;
        if (QChar::isLowSurrogate(unit) && QChar::isHighSurrogate(last))
            value = QChar::surrogateToUcs4(last, unit);
        appendValue(QChar::toCaseFolded(value), key);
        last = unit;
    }
}

void SortRanks::build(const TextColumn& column, const std::vector<int>& handles) {
    // Texts that are their own key are read in place; the others are folded
    // once into `folded`, each behind its length.
    struct Entry {
        uint64_t prefix[2];  // the key's first sixteen bytes
        uint32_t handle;
        uint32_t foldedAt;  // kInPlace, or where the folded key starts
    };
    constexpr uint32_t kInPlace = std::numeric_limits<uint32_t>::max();
    std::vector<Entry> entries;
    entries.reserve(handles.size());
    std::string folded;
    for (int h : handles) {
        const std::string_view text = column.utf8(static_cast<std::size_t>(h));
        if (isOwnKey(text)) {
            entries.push_back(
                {{prefixOf(text, 0), prefixOf(text, 8)}, static_cast<uint32_t>(h), kInPlace});
            continue;
        }
        const std::size_t at = folded.size();
        folded.append(sizeof(uint32_t), '\0');
        appendSortKey(text, folded);
        if (folded.size() >= kInPlace)
            throw std::length_error("the sort keys of a list column exceed 4 GiB");
        const auto length = static_cast<uint32_t>(folded.size() - at - sizeof(uint32_t));
        std::memcpy(folded.data() + at, &length, sizeof length);
        const std::string_view key = std::string_view(folded).substr(at + sizeof length);
        entries.push_back({{prefixOf(key, 0), prefixOf(key, 8)},
                           static_cast<uint32_t>(h),
                           static_cast<uint32_t>(at)});
    }
    auto keyOf = [&](const Entry& e) -> std::string_view {
        if (e.foldedAt == kInPlace)
            return column.utf8(e.handle);
        uint32_t length = 0;
        std::memcpy(&length, folded.data() + e.foldedAt, sizeof length);
        return {folded.data() + e.foldedAt + sizeof length, length};
    };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.prefix[0] != b.prefix[0])
            return a.prefix[0] < b.prefix[0];
        if (a.prefix[1] != b.prefix[1])
            return a.prefix[1] < b.prefix[1];
        return keyOf(a) < keyOf(b);
    });

    std::size_t size = 0;
    for (int h : handles)
        size = std::max(size, static_cast<std::size_t>(h) + 1);
    ranks_.assign(size, 0);
    distinct_ = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && (entries[i].prefix[0] != entries[i - 1].prefix[0] ||
                      entries[i].prefix[1] != entries[i - 1].prefix[1] ||
                      keyOf(entries[i]) != keyOf(entries[i - 1])))
            ++distinct_;
        ranks_[entries[i].handle] = distinct_;
    }
    if (!entries.empty())
        ++distinct_;
}

void SortRanks::clear() {
    ranks_ = {};
    distinct_ = 0;
}

}  // namespace kest::platform
