#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/impl/call_op_set.h>

#include "kestlogon.pb.h"

namespace kest::remote {

// A serialized message travels as frames of at most this many bytes, well
// under gRPC's per-message limit whatever the size of the table.
constexpr std::size_t kFrameBytes = std::size_t{1} << 20;
// Requests travel in smaller frames: a server holds one unfinished frame of
// every call it is receiving, so this bounds what a stalled call costs.
constexpr std::size_t kRequestFrameBytes = std::size_t{64} << 10;
// The per-message limit set on both ends: a frame plus room to spare.
constexpr int kMaxGrpcMessage = 16 << 20;
constexpr int kMaxRequestMessage = static_cast<int>(kRequestFrameBytes) + 4096;
// Replies larger than this are refused by the client as malformed.
constexpr std::size_t kMaxReplyBytes = std::size_t{1536} << 20;

// gRPC's mutexes, as the system's library builds them, look for deadlock
// cycles on every lock: a debugging aid that costs every call. Called before
// a channel or a server is made.
void skipMutexCycleChecks();

// Fills `frame` with the frame that starts at `offset` of `head` followed by
// `tail` and moves `offset` past it; the last frame carries `last`, and an
// empty message is one empty last frame. False when nothing is left.
bool nextFrame(std::string_view head, std::string_view tail, std::size_t& offset, bool& started,
               rpc::Frame& frame, std::size_t frameBytes = kFrameBytes);

// Writes `head` followed by `tail` as frames (two parts, so that a large
// field can follow the rest of its message without first being copied into
// it). False when the stream broke. With `kLast`, the last frame also ends
// the writes, in the same operation.
template <bool kLast = false, class Stream>
bool writeFrames(Stream& stream, std::string_view head, std::string_view tail = {},
                 std::size_t frameBytes = kFrameBytes) {
    rpc::Frame frame;
    std::size_t offset = 0;
    bool started = false;
    while (nextFrame(head, tail, offset, started, frame, frameBytes)) {
        bool written = false;
        if constexpr (kLast)
            written = frame.last() ? stream.Write(frame, grpc::WriteOptions().set_last_message())
                                   : stream.Write(frame);
        else
            written = stream.Write(frame);
        if (!written)
            return false;
    }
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

// The bytes of the first field of a serialized message when it is the
// length-delimited field `field` and lies whole in `message`.
std::optional<std::string_view> leadingBytesField(std::string_view message, int field);

// Whether the serialized message has one of `fields` at its top level. Walks
// the top-level tags only, each field skipped by its length: cheap for a
// message of any size. A malformed message has none.
bool hasTopLevelField(std::string_view message, std::initializer_list<int> fields);

// The last top-level length-delimited field `field` of a serialized message,
// as protobuf reads a repeated singular field, or "" when there is none;
// nothing when the message is malformed.
std::optional<std::string_view> lastBytesField(std::string_view message, int field);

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
