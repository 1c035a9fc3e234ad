#include "platform/TextColumn.h"

#include <QByteArray>
#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace kest::platform {

namespace {

// A small list starts with enough slots to catch the handful of texts a
// column repeats most (event types, categories, "Yes"); the table grows
// with the rows, to one slot for every sixteen, so that a log whose texts
// come back every few thousand rows still stores most of them once. It
// stops at a size the processor's cache still holds: a column that misses
// there on every row costs more time than its repeats save.
constexpr std::size_t kRecentSlots = 1024;
constexpr std::size_t kMostRecentSlots = 16384;
constexpr std::size_t kRowsPerSlot = 16;
// A column that shares fewer than one text in 64 over this many stores
// stops looking: its texts are names, numbers or times.
constexpr uint32_t kShareWindow = 65536;

}  // namespace

std::string_view Utf8Of(QStringView text, std::string& buffer) {
    const auto n = static_cast<std::size_t>(text.size());
    buffer.resize(n);
    char* out = buffer.data();
    const char16_t* in = text.utf16();
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] >= 0x80) {
            const QByteArray utf8 = text.toUtf8();
            buffer.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
            return buffer;
        }
        out[i] = static_cast<char>(in[i]);
    }
    return buffer;
}

TextColumn::TextColumn(bool shareRepeats) : bytes_(1, '\0'), shareRepeats_(shareRepeats) {
    if (shareRepeats_)
        recent_.assign(kRecentSlots, 0);
}

void TextColumn::set(std::size_t row, QStringView text) {
    static thread_local std::string buffer;
    setUtf8(row, text.isEmpty() ? std::string_view() : Utf8Of(text, buffer));
}

void TextColumn::setUtf8(std::size_t row, std::string_view utf8) {
    if (offsets_.size() <= row) {
        if (utf8.empty())
            return;
        offsets_.resize(row + 1, 0);
    }
    if (utf8.empty()) {
        offsets_[row] = 0;
        return;
    }
    if (!recent_.empty() && recent_.size() < kMostRecentSlots &&
        offsets_.size() > recent_.size() * kRowsPerSlot)
        recent_.assign(recent_.size() * 4, 0);
    offsets_[row] = append(utf8);
}

void TextColumn::erase(std::size_t row) {
    if (row < offsets_.size())
        offsets_[row] = 0;
}

uint32_t TextColumn::append(std::string_view utf8) {
    std::size_t slot = 0;
    uint64_t tag = 0;
    if (!recent_.empty()) {
        const std::size_t hash = std::hash<std::string_view>{}(utf8);
        slot = hash & (recent_.size() - 1);
        // The high half of the hash beside the offset: a column of texts that
        // never repeat is not read back at a random place for every row.
        tag = static_cast<uint64_t>(hash >> 32) << 32;
        const uint64_t seen = recent_[slot];
        if ((seen & ~0xffffffffULL) == tag && static_cast<uint32_t>(seen) != 0 &&
            stored(static_cast<uint32_t>(seen)) == utf8) {
            ++shared_;
            return static_cast<uint32_t>(seen);
        }
        if (++stores_ == kShareWindow) {
            if (shared_ < kShareWindow / 64)
                recent_ = {};
            stores_ = 0;
            shared_ = 0;
        }
    }
    const std::size_t start = bytes_.size();
    if (start + utf8.size() + 5 > std::numeric_limits<uint32_t>::max())
        throw std::length_error("a list column holds more than 4 GiB of text");
    if (start + utf8.size() + 5 > bytes_.capacity())
        grow(start + utf8.size() + 5);
    for (std::size_t n = utf8.size();; n >>= 7) {
        if (n < 0x80) {
            bytes_.push_back(static_cast<char>(n));
            break;
        }
        bytes_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    }
    bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
    if (!recent_.empty())
        recent_[slot] = tag | start;
    return static_cast<uint32_t>(start);
}

void TextColumn::grow(std::size_t needed) {
    // When the rows to come were announced, the texts so far tell how much
    // the rest will take: one allocation of about that size spares the
    // copies of doubling and the holes its freed buffers leave behind.
    std::size_t capacity = std::max(needed, bytes_.capacity() * 2);
    const std::size_t rows = offsets_.size();
    if (rows >= 256 && offsets_.capacity() > rows * 2) {
        const double perRow = static_cast<double>(bytes_.size()) / static_cast<double>(rows);
        const auto estimate =
            static_cast<std::size_t>(perRow * static_cast<double>(offsets_.capacity()) * 1.125);
        capacity = std::max(capacity, estimate);
    }
    bytes_.reserve(std::min<std::size_t>(capacity, std::numeric_limits<uint32_t>::max()));
}

QString TextColumn::text(std::size_t row) const {
    const std::string_view bytes = utf8(row);
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void TextColumn::clear() {
    offsets_ = {};
    bytes_.assign(1, '\0');
    bytes_.shrink_to_fit();
    recent_ = {};
    if (shareRepeats_)
        recent_.assign(kRecentSlots, 0);
    stores_ = 0;
    shared_ = 0;
}

std::size_t TextColumn::memoryBytes() const {
    return offsets_.capacity() * sizeof(uint32_t) + bytes_.capacity() +
           recent_.capacity() * sizeof(uint64_t);
}

}  // namespace kest::platform
