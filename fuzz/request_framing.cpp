// Framing, as both ends cut and join messages: any bytes cut into frames of
// any size join back whole; a reply's recordset found in its bytes is the
// one the whole reply parses to; a field found by walking the bytes is the
// one protobuf reads.

#include <fuzzer/FuzzedDataProvider.h>

#include "Fuzz.h"
#include "remote/Framing.h"

using namespace kest;

namespace {

struct Frames {
    std::vector<rpc::Frame> sent;
    std::size_t next = 0;
    bool Read(rpc::Frame* f) {
        if (next == sent.size())
            return false;
        *f = sent[next++];
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto frameBytes = in.ConsumeIntegralInRange<std::size_t>(1, 300);
    const std::string head = in.ConsumeRandomLengthString(),
                      tail = in.ConsumeRemainingBytesAsString();
    Frames frames;
    rpc::Frame frame;
    std::size_t offset = 0;
    bool started = false;
    while (remote::nextFrame(head, tail, offset, started, frame, frameBytes)) {
        FUZZ_CHECK(frame.data().size() <= frameBytes && frames.sent.size() <= size + 1);
        frames.sent.push_back(frame);
    }
    std::string joined;
    FUZZ_CHECK(remote::readFrames(frames, joined, size) == remote::ReadOutcome::Complete);
    FUZZ_CHECK(joined == head + tail && frames.next == frames.sent.size());

    // A health request's name is read as protobuf reads a frame's data.
    const auto named = remote::lastBytesField(head, 1);
    rpc::Frame parsed;
    if (named && parsed.ParseFromString(head))
        FUZZ_CHECK(*named == parsed.data());

    std::string rest;
    std::optional<remote::FieldSpan> span;
    rpc::Reply whole, rebuilt;
    const bool split =
        remote::splitBytesField(joined, rpc::Reply::kRecordsetFieldNumber, rest, span);
    if (!whole.ParseFromString(joined))
        return 0;
    FUZZ_CHECK(split && rebuilt.ParseFromString(rest));
    if (span)
        rebuilt.set_recordset(joined.substr(span->offset, span->size));
    // Compared as bytes: a NaN in `code` is equal to itself only there.
    FUZZ_CHECK(rebuilt.SerializeAsString() == whole.SerializeAsString());
    (void)remote::leadingBytesField(joined, rpc::Request::kTicketFieldNumber);
    return 0;
}
