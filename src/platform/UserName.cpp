#include "platform/UserName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kest::platform {

namespace {

constexpr int kBufferSize = 25;  // 24 characters and the terminating NUL

std::function<std::optional<QByteArray>()>& source() {
    static std::function<std::optional<QByteArray>()> s;
    return s;
}

std::optional<QByteArray> querySystem() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return QByteArray(found->pw_name);
    // Accounts unknown to the password database (containers, some directory
    // services) still have a login name.
    char login[256] = {};
    if (getlogin_r(login, sizeof login) == 0)
        return QByteArray(login);
    return std::nullopt;
}

}  // namespace

QString FitUserName(const std::optional<QByteArray>& raw) {
    if (!raw || raw->size() >= kBufferSize)
        return QString();
    // The text before the first NUL, as the buffer would hold it.
    return QString::fromLocal8Bit(raw->constData());
}

QString OsUserName() {
    return FitUserName(source() ? source()() : querySystem());
}

void SetUserNameSourceForTesting(std::function<std::optional<QByteArray>()> s) {
    source() = std::move(s);
}

}  // namespace kest::platform
