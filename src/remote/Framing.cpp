#include "remote/Framing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>

namespace kest::remote {

using google::protobuf::internal::WireFormatLite;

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
    if (message.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    google::protobuf::io::CodedInputStream in(data, static_cast<int>(message.size()));
    for (;;) {
        const auto start = static_cast<std::size_t>(in.CurrentPosition());
        const uint32_t tag = in.ReadTag();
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
            span = FieldSpan{offset, size};
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag))
            return false;
        rest.append(message.substr(start, static_cast<std::size_t>(in.CurrentPosition()) - start));
    }
}

}  // namespace kest::remote
