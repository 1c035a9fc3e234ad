#pragma once

#include <QString>

namespace kest::platform {

// The per-user settings store: values are text, addressed by application,
// section and key. Each application keeps one file in the user's
// configuration folder ("<app>.ini"), so programs that share an application
// name ("Talvane") share its values. Failures are silent: a value that cannot
// be read gives the default, one that cannot be written is lost.

QString GetSetting(const QString& app, const QString& section, const QString& key,
                   const QString& defaultValue = QString());
void SaveSetting(const QString& app, const QString& section, const QString& key,
                 const QString& value);
// Removes a whole section.
void DeleteSetting(const QString& app, const QString& section);
void DeleteSetting(const QString& app, const QString& section, const QString& key);

// Keeps the store's files in `folder` from now on, instead of the user's
// configuration folder; for tests and for running several isolated copies.
void UseSettingsFolder(const QString& folder);

}  // namespace kest::platform
