#include "remote/Framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kest {
namespace {

using remote::FieldSpan;
using remote::kFrameBytes;

// Stands in for a gRPC stream: what one end writes, the other reads.
struct LoopStream {
    std::vector<rpc::Frame> frames;
    std::size_t next = 0;
    bool Write(const rpc::Frame& f) {
        frames.push_back(f);
        return true;
    }
    bool Read(rpc::Frame* f) {
        if (next == frames.size())
            return false;
        *f = frames[next++];
        return true;
    }
};

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return s;
}

TEST(Framing, TwoPartsTravelWholeWhereverTheFramesCutThem) {
    using Sizes = std::pair<std::size_t, std::size_t>;
    for (auto [headSize, tailSize] :
         {Sizes{0, 0}, Sizes{10, 0}, Sizes{0, 10}, Sizes{kFrameBytes - 3, 2 * kFrameBytes + 5},
          Sizes{kFrameBytes, kFrameBytes}, Sizes{3 * kFrameBytes + 1, 7}}) {
        SCOPED_TRACE(std::to_string(headSize) + " + " + std::to_string(tailSize));
        const std::string head = pattern(headSize, 'a'), tail = pattern(tailSize, 'k');
        LoopStream stream;
        ASSERT_TRUE(remote::writeFrames(stream, head, tail));
        ASSERT_FALSE(stream.frames.empty());
        EXPECT_EQ(stream.frames.front().total(), headSize + tailSize);
        for (std::size_t i = 0; i < stream.frames.size(); ++i) {
            EXPECT_LE(stream.frames[i].data().size(), kFrameBytes);
            EXPECT_EQ(stream.frames[i].last(), i + 1 == stream.frames.size());
        }
        std::string joined;
        ASSERT_EQ(remote::readFrames(stream, joined, std::size_t{1} << 30),
                  remote::ReadOutcome::Complete);
        EXPECT_TRUE(joined == head + tail);
    }
}

TEST(Framing, SplittingFindsTheLastRecordsetAndRefusesBrokenBytes) {
    constexpr int kField = rpc::Reply::kRecordsetFieldNumber;
    std::string rest;
    std::optional<FieldSpan> span;
    auto split = [&](const std::string& bytes) {
        return remote::splitBytesField(bytes, kField, rest, span);
    };
    // A reply without a recordset is split whole by every Version call over
    // the wire; here it carries the broken bytes below. An empty recordset
    // is still a recordset.
    rpc::Reply reply;
    reply.set_result(7);
    const std::string plain = reply.SerializeAsString();
    ASSERT_TRUE(split(plain + remote::bytesFieldHeader(kField, 0)));
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->size, 0u);

    // As when parsing, the last occurrence wins.
    rpc::Reply two;
    two.set_recordset("first");
    const std::string twice =
        two.SerializeAsString() + remote::bytesFieldHeader(kField, 6) + "second";
    ASSERT_TRUE(split(twice));
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(twice.substr(span->offset, span->size), "second");
    EXPECT_TRUE(rest.empty());

    // A length running past the end, a cut-off tag, a stray end-group.
    const std::string header = remote::bytesFieldHeader(kField, 100);
    for (const std::string& broken : {plain + header + "short", header.substr(0, 1),
                                      plain + std::string(1, '\x84'), std::string("\x0c", 1)})
        EXPECT_FALSE(split(broken)) << testing::PrintToString(broken);
}

}  // namespace
}  // namespace kest
