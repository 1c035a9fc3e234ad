/*
 * Joins the three KEST_VERSION numbers, each placed by QString::arg, into dotted text.
 */
#include "platform/Application.h"

namespace kest::platform {

QString ProgramVersion() {
    return QString("%1.%2.%3")
        .arg(KEST_VERSION_MAJOR)
        .arg(KEST_VERSION_MINOR)
        .arg(KEST_VERSION_PATCH);
}

}  // namespace kest::platform
