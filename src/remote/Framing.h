#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestlogon.pb.h"

namespace kest::remote {

// A serialized message travels as frames of at most this many bytes, well
// under gRPC's per-message limit whatever the size of the table.
constexpr std::size_t kFrameBytes = std::size_t{1} << 20;
// The per-message limit set on both ends: a frame plus room to spare.
constexpr int kMaxGrpcMessage = 16 << 20;
// Replies larger than this are refused by the client as malformed.
constexpr std::size_t kMaxReplyBytes = std::size_t{1536} << 20;

// Writes `head` followed by `tail` as frames (two parts, so that a large
// field can follow the rest of its message without first being copied into
// it); the last frame carries `last`, even for an empty message. False when
// the stream broke.
template <class Stream>
bool writeFrames(Stream& stream, std::string_view head, std::string_view tail = {}) {
    const std::size_t total = head.size() + tail.size();
    rpc::Frame frame;
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(kFrameBytes, total - offset);
        std::string& data = *frame.mutable_data();
        data.clear();
        if (offset < head.size())
            data.append(head.substr(offset, n));
        if (data.size() < n)
            data.append(tail.substr(offset + data.size() - head.size(), n - data.size()));
        frame.set_total(offset == 0 ? total : 0);
        offset += n;
        frame.set_last(offset == total);
        if (!stream.Write(frame))
            return false;
    } while (offset < total);
    return true;
}

// The key and length that put `size` bytes into the length-delimited field
// `field` when they follow a serialized message: appending a field to a
// message's bytes is the same as setting it.
std::string bytesFieldHeader(int field, std::size_t size);

// Where the last top-level length-delimited field `field` of a serialized
// message lies (offset and size), with every other field's bytes copied to
// `rest`; nullopt, with the whole message in `rest`, when it has none. False
// when the bytes are not a well-formed message.
struct FieldSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};
bool splitBytesField(std::string_view message, int field, std::string& rest,
                     std::optional<FieldSpan>& span);

enum class ReadOutcome { Complete, Truncated, TooLarge };

// Joins frames into `out` until one says `last`. Truncated when the stream
// ends first; TooLarge as soon as the total passes `limit`, without reading on.
template <class Stream>
ReadOutcome readFrames(Stream& stream, std::string& out, std::size_t limit) {
    rpc::Frame frame;
    bool first = true;
    while (stream.Read(&frame)) {
        if (frame.data().size() > limit - std::min(limit, out.size()))
            return ReadOutcome::TooLarge;
        // A large message grows in one step instead of by doubling; an
        // announced size above the limit is never reserved.
        if (first && frame.total() > out.size() && frame.total() <= limit)
            out.reserve(static_cast<std::size_t>(frame.total()));
        first = false;
        out.append(frame.data());
        if (frame.last())
            return ReadOutcome::Complete;
    }
    return ReadOutcome::Truncated;
}

}  // namespace kest::remote
