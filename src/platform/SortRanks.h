#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::platform {

class TextColumn;

// Appends to `key` the bytes a UTF-8 text sorts by when letter case is
// ignored: comparing two such keys byte by byte (a key that is the start of
// another sorts first) orders the texts as QString::compare with
// Qt::CaseInsensitive does, which folds each UTF-16 unit in turn. Plain
// ASCII only has its capitals lowered; other texts become the folded value
// of each UTF-16 unit, each written in UTF-8's order-keeping encoding.
void appendSortKey(std::string_view utf8, std::string& key);

// The rows of one column ranked by their sort keys: rows whose texts are
// equal ignoring case share a rank, and a lower rank sorts first. Made once
// per header click, so that ordering the rows, reversing them and finding
// ties cost integer work only, never another text comparison.
class SortRanks {
public:
    // Ranks the rows `handles` of `column`. Other handles below the largest
    // one get rank 0 and mean nothing.
    void build(const TextColumn& column, const std::vector<int>& handles);
    uint32_t rank(int handle) const { return ranks_[static_cast<std::size_t>(handle)]; }
    // Ranks run from 0 to distinct() - 1.
    uint32_t distinct() const { return distinct_; }
    void clear();

private:
    std::vector<uint32_t> ranks_;  // by handle
    uint32_t distinct_ = 0;
};

}  // namespace kest::platform
