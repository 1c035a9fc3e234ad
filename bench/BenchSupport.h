#pragma once

// Timing and memory helpers shared by the benchmark programs. Every figure
// is a ratio of a subject against a baseline run in the same process, so
// that the machine's drift cancels out; rounds alternate and medians count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace kest::bench {

inline double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A goal of 0 prints the ratio alone, for figures whose goal is absolute.
inline void report(const char* name, double subject, double baseline, double goal) {
    if (goal > 0)
        std::printf("%s: ratio %.2f (goal %.2f)  [%.3f s vs %.3f s]\n", name, subject / baseline,
                    goal, subject, baseline);
    else
        std::printf("%s: ratio %.2f  [%.3f s vs %.3f s]\n", name, subject / baseline, subject,
                    baseline);
    std::fflush(stdout);
}

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    // No exit handlers: windows and services still alive must not be torn
    // down after the libraries beneath them.
    std::fflush(stdout);
    std::_Exit(1);
}

// Resident memory now, in bytes.
inline long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// The highest resident memory of the process so far, in bytes.
inline long peakResidentBytes() {
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmHWM:", 6) == 0) {
                kb = std::atol(line + 6);
                break;
            }
        std::fclose(f);
    }
    return kb * 1024;
}

inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

}  // namespace kest::bench
