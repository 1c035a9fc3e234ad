/*
 * Cuts serialized messages into frames and finds chosen top-level fields in protobuf bytes without
 * parsing the whole message. nextFrame walks a message given as two pieces, head then tail, and
 * emits pieces of at most frameBytes; writeFrames in the header drives it, and readFrames joins
 * the pieces again. The field helpers walk only top-level tags with a CodedInputStream and skip
 * each value by its length, so a large recordset field is located rather than copied. Each walker
 * caps or refuses input past INT_MAX bytes, the largest size the stream's int can hold.
 */
#include "remote/Framing.h"

#include <absl/synchronization/mutex.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace kest::remote {

// A function-local static is initialized once, even when several threads call at the same time, so
// the mode is set a single time.
void skipMutexCycleChecks() {
    static const bool done = [] {
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
        return true;
    }();
    (void)done;
}

using google::protobuf::internal::WireFormatLite;

bool nextFrame(std::string_view head, std::string_view tail, std::size_t& offset, bool& started,
               rpc::Frame& frame, std::size_t frameBytes) {
    const std::size_t total = head.size() + tail.size();
    // `started` lets the first call through even when offset already equals total, so an empty
    // message still yields one empty frame marked last.
    if (started && offset >= total)
        return false;
    // Example: head of 3 bytes, tail of 10, frameBytes 5. At offset 0, n is 5: all 3 head bytes,
    // then 2 tail bytes from 0+3-3 = 0. At offset 5 the head is skipped and 5 tail bytes come from
    // 5-3 = 2. At offset 10, n is 3 from tail offset 7, and last is set.
    const std::size_t n = std::min(frameBytes, total - offset);
    std::string& data = *frame.mutable_data();
    data.clear();
    if (offset < head.size())
        data.append(head.substr(offset, n));
    if (data.size() < n)
        data.append(tail.substr(offset + data.size() - head.size(), n - data.size()));
    // Only the first frame announces the size; later frames carry 0, and readFrames reserves from
    // the first only.
    frame.set_total(started ? 0 : total);
    started = true;
    offset += n;
    frame.set_last(offset == total);
    return true;
}

std::optional<std::string_view> leadingBytesField(std::string_view message, int field) {
    // Bytes past INT_MAX are not seen, because the stream's size is an int.
    const int size = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                              size);
    // An empty or unreadable start reads as tag 0, whose field number and wire type then fail the
    // checks below.
    const uint32_t tag = in.ReadTag();
    uint32_t length = 0;
    if (WireFormatLite::GetTagFieldNumber(tag) != field ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
        !in.ReadVarint32(&length))
        return std::nullopt;
    const auto offset = static_cast<std::size_t>(in.CurrentPosition());
    // Length is compared with the bytes that are left, not added to the offset, so a huge length
    // cannot overflow; a field cut off by the end of the bytes so far gives nothing.
    if (length > message.size() - offset)
        return std::nullopt;
    return message.substr(offset, length);
}

namespace {

// Skips the value of a field whose tag was just read; false when the
// message ends inside it or the wire type is none of protobuf's.
bool skipValue(google::protobuf::io::CodedInputStream& in, uint32_t tag) {
    switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_VARINT: {
            uint64_t ignored = 0;
            return in.ReadVarint64(&ignored);
        }
        case WireFormatLite::WIRETYPE_FIXED64:
            return in.Skip(8);
        case WireFormatLite::WIRETYPE_FIXED32:
            return in.Skip(4);
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
            uint32_t length = 0;
            // Skip fails when fewer than `length` bytes remain, so a value running past the end
            // makes the message malformed.
            return in.ReadVarint32(&length) && in.Skip(static_cast<int>(length));
        }
        default:
            // The start-group and end-group wire types also land here, so a message using groups
            // reads as malformed.
            return false;
    }
}

}  // namespace

bool hasTopLevelField(std::string_view message, std::initializer_list<int> fields) {
    const int size = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                              size);
    // Tag 0 ends the loop both at the end and at a bad tag; either way no match has been seen, so
    // the answer is false.
    while (const uint32_t tag = in.ReadTag()) {
        const int number = WireFormatLite::GetTagFieldNumber(tag);
        for (int f : fields) {
            if (f == number)
                return true;
        }
        // A match is reported before its value is checked, so a listed field whose value runs past
        // the end still counts.
        if (!skipValue(in, tag))
            return false;
    }
    return false;
}

std::optional<std::string_view> lastBytesField(std::string_view message, int field) {
    const int size = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                              size);
    std::string_view found;
    // Each matching field replaces `found`, so the last one wins. A field with the right number
    // but another wire type is skipped, not taken.
    while (const uint32_t tag = in.ReadTag()) {
        if (WireFormatLite::GetTagFieldNumber(tag) == field &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length))
                return std::nullopt;
            const auto offset = static_cast<std::size_t>(in.CurrentPosition());
            if (length > message.size() - offset || !in.Skip(static_cast<int>(length)))
                return std::nullopt;
            found = message.substr(offset, length);
        } else if (!skipValue(in, tag)) {
            return std::nullopt;
        }
    }
    // A tag of 0 ends the walk: at the end of the message, or in the middle
    // of a malformed one.
    if (static_cast<std::size_t>(in.CurrentPosition()) != message.size())
        return std::nullopt;
    // With no match `found` is still empty, so the answer is "" rather than nullopt.
    return found;
}

// Example: field 3, size 300. The tag (3 << 3) | 2 = 26 is one byte, 0x1A. 300 takes two bytes,
// 0xAC then 0x02, so the header is 1A AC 02.
std::string bytesFieldHeader(int field, std::size_t size) {
    std::string header;
    auto varint = [&](uint64_t v) {
        while (v >= 0x80) {
            header.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        header.push_back(static_cast<char>(v));
    };
    varint(WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    varint(size);
    return header;
}

bool splitBytesField(std::string_view message, int field, std::string& rest,
                     std::optional<FieldSpan>& span) {
    rest.clear();
    span.reset();
    // Refused rather than capped, since a partial walk would report a wrong span.
    if (message.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    google::protobuf::io::CodedInputStream in(data, static_cast<int>(message.size()));
    for (;;) {
        const auto start = static_cast<std::size_t>(in.CurrentPosition());
        const uint32_t tag = in.ReadTag();
        // ReadTag gives 0 both at the end and on a bad tag; only reaching exactly the end counts
        // as well-formed.
        if (tag == 0)
            return start == message.size();
        if (WireFormatLite::GetTagFieldNumber(tag) == field &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t size = 0;
            if (!in.ReadVarint32(&size))
                return false;
            const auto offset = static_cast<std::size_t>(in.CurrentPosition());
            if (size > message.size() - offset || !in.Skip(static_cast<int>(size)))
                return false;
            // A later occurrence overwrites the span, and no occurrence's bytes go into `rest`. So
            // `rest`, then bytesFieldHeader, then the span's bytes carries the field once, at the
            // end.
            span = FieldSpan{offset, size};
            continue;
        }
        // SkipField also steps over groups, which skipValue refuses.
        if (!WireFormatLite::SkipField(&in, tag))
            return false;
        // Each other field is copied whole, tag and value, in its original order.
        rest.append(message.substr(start, static_cast<std::size_t>(in.CurrentPosition()) - start));
    }
}

}  // namespace kest::remote
