#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace kest {

// User names as the service compares them: trimmed, ignoring letter case.
inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

inline std::string trim(std::string_view s) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

inline bool equalNoCase(std::string_view a, std::string_view b) {
    return lower(a) == lower(b);
}

// Characters, not bytes: a minimum length means what the user typed.
inline std::size_t utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// A name as events show it: whatever a caller typed, cut to a sane length.
inline std::string shownName(std::string_view name) {
    constexpr std::size_t kShown = 64;
    if (name.size() <= kShown)
        return std::string(name);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut)) + "...";
}

}  // namespace kest
