#include "platform/TextColumn.h"

#include <QByteArray>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace kest::platform {

namespace {

// Enough slots to catch the handful of texts a column repeats most
// (event types, categories, "Yes") without growing with the rows.
constexpr std::size_t kRecentSlots = 4096;

// The UTF-8 form of a text, in a buffer reused from call to call: cells are
// stored a million at a time and are nearly always plain ASCII.
std::string_view toUtf8(QStringView text, std::string& buffer) {
    buffer.clear();
    buffer.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text) {
        if (c.unicode() >= 0x80) {
            const QByteArray utf8 = text.toUtf8();
            buffer.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
            return buffer;
        }
        buffer.push_back(static_cast<char>(c.unicode()));
    }
    return buffer;
}

}  // namespace

TextColumn::TextColumn(bool shareRepeats) : bytes_(1, '\0') {
    if (shareRepeats)
        recent_.assign(kRecentSlots, 0);
}

void TextColumn::set(std::size_t row, QStringView text) {
    if (offsets_.size() <= row) {
        if (text.isEmpty())
            return;
        offsets_.resize(row + 1, 0);
    }
    if (text.isEmpty()) {
        offsets_[row] = 0;
        return;
    }
    static thread_local std::string buffer;
    offsets_[row] = append(toUtf8(text, buffer));
}

void TextColumn::erase(std::size_t row) {
    if (row < offsets_.size())
        offsets_[row] = 0;
}

uint32_t TextColumn::append(std::string_view utf8) {
    std::size_t slot = 0;
    if (!recent_.empty()) {
        slot = std::hash<std::string_view>{}(utf8) & (kRecentSlots - 1);
        const uint32_t seen = recent_[slot];
        if (seen != 0 && stored(seen) == utf8)
            return seen;
    }
    const std::size_t start = bytes_.size();
    if (start + utf8.size() + 5 > std::numeric_limits<uint32_t>::max())
        throw std::length_error("a list column holds more than 4 GiB of text");
    for (std::size_t n = utf8.size();; n >>= 7) {
        if (n < 0x80) {
            bytes_.push_back(static_cast<char>(n));
            break;
        }
        bytes_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    }
    bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
    if (!recent_.empty())
        recent_[slot] = static_cast<uint32_t>(start);
    return static_cast<uint32_t>(start);
}

QString TextColumn::text(std::size_t row) const {
    const std::string_view bytes = utf8(row);
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void TextColumn::clear() {
    offsets_ = {};
    bytes_.assign(1, '\0');
    bytes_.shrink_to_fit();
    if (!recent_.empty())
        recent_.assign(kRecentSlots, 0);
}

std::size_t TextColumn::memoryBytes() const {
    return offsets_.capacity() * sizeof(uint32_t) + bytes_.capacity() +
           recent_.capacity() * sizeof(uint32_t);
}

}  // namespace kest::platform
