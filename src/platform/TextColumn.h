#pragma once

#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::platform {

// The UTF-8 form of a text, in a buffer the caller reuses from call to call:
// list texts are stored a million at a time and are nearly always ASCII.
std::string_view Utf8Of(QStringView text, std::string& buffer);

// The texts of one column of a list, by row handle: one arena of UTF-8
// bytes and one 32-bit offset per row. A million rows cost their texts plus
// a few bytes each, where a QString per cell would cost some eighty bytes
// before its first character.
//
// Texts are never changed in place: setting a row's text appends the new
// bytes and points the row at them, so offsets handed out stay meaningful
// and rows may share one copy of a repeated text. The bytes of replaced
// texts are given back only by clear(); a list refilled after edits starts
// afresh, and edits are few against the rows a fill writes.
//
// Limits: the arena of one column holds at most 4 GiB; set() throws
// std::length_error beyond that.
class TextColumn {
public:
    // `shareRepeats`: look for the same text among recently stored ones and
    // point the row at it instead of storing it again. Worth it for columns
    // where texts repeat (types, categories, descriptions); not for keys.
    explicit TextColumn(bool shareRepeats = true);

    // Sets the text of `row`; rows in between that were never set read "".
    void set(std::size_t row, QStringView text);
    // The same for a text already in UTF-8.
    void setUtf8(std::size_t row, std::string_view utf8);
    // Sets the row back to "".
    void erase(std::size_t row);
    // The text of a row; "" for rows never set or beyond the end.
    QString text(std::size_t row) const;
    // The same, as the UTF-8 bytes stored; valid until the next set() or clear().
    std::string_view utf8(std::size_t row) const {
        return row < offsets_.size() ? stored(offsets_[row]) : std::string_view();
    }

    // Rows that have an offset, set or not.
    std::size_t rows() const { return offsets_.size(); }
    void reserveRows(std::size_t rows) { offsets_.reserve(rows); }
    void clear();
    // Bytes held on the heap, capacity included.
    std::size_t memoryBytes() const;

private:
    // Appends `utf8` with its length before it and returns where it starts.
    uint32_t append(std::string_view utf8);
    void grow(std::size_t needed);
    // The text stored at an offset.
    std::string_view stored(uint32_t offset) const {
        std::size_t at = offset;
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto b = static_cast<unsigned char>(bytes_[at++]);
            length |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (b < 0x80)
                break;
        }
        return {bytes_.data() + at, length};
    }

    // Where each row's text starts in bytes_; 0 is the empty text.
    std::vector<uint32_t> offsets_;
    // Texts one after the other, each preceded by its length as a base-128
    // number (one byte for texts under 128 bytes); starts with the empty text.
    std::vector<char> bytes_;
    // Recently stored texts by hash, for sharing repeats: the high half of
    // the hash over the offset; empty when sharing is off.
    std::vector<uint64_t> recent_;
    bool shareRepeats_;
    // Texts stored and texts shared since the column last judged whether
    // sharing pays.
    uint32_t stores_ = 0;
    uint32_t shared_ = 0;
};

}  // namespace kest::platform
