#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logon/LogonDB.h"
#include "shared/MyGlobal.h"

namespace kest::MyGlobal {

namespace {

// Windows in the order they were made, so they go in the reverse order.
std::vector<std::pair<std::string, std::unique_ptr<QWidget>>>& windows() {
    static std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> kept;
    return kept;
}

}  // namespace

QWidget* FindWindowInstance(const char* name) {
    for (auto& [n, w] : windows())
        if (n == name)
            return w.get();
    return nullptr;
}

void KeepWindowInstance(const char* name, std::unique_ptr<QWidget> window) {
    windows().emplace_back(name, std::move(window));
}

void DestroyWindowInstances() {
    auto& kept = windows();
    while (!kept.empty())
        kept.pop_back();
}

LogonDB& LogonDBInstance() {
    return SingleInstance<LogonDB>("LogonDB");
}

}  // namespace kest::MyGlobal
