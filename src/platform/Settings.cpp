/*
 * Keeps each application's settings in one INI file in user scope, with section and key joined
 * into one slash-separated key. Each call opens its own QSettings, and that object's destructor
 * writes the changes out.
 */
#include "platform/Settings.h"

#include <QSettings>

namespace kest::platform {

namespace {

// Section and key become one QSettings key; a slash inside either would
// otherwise open a sub-group that the original store never had.
QString path(const QString& section, const QString& key) {
    QString s = section, k = key;
    s.replace('/', '_');
    k.replace('/', '_');
    return s + '/' + k;
}

QSettings store(const QString& app) {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, app);
}

}  // namespace

QString GetSetting(const QString& app, const QString& section, const QString& key,
                   const QString& defaultValue) {
    // Only an absent key gives an invalid QVariant and so the default. A stored empty text comes
    // back as empty.
    QVariant v = store(app).value(path(section, key));
    if (!v.isValid())
        return defaultValue;
    return v.toString();
}

void SaveSetting(const QString& app, const QString& section, const QString& key,
                 const QString& value) {
    QSettings s = store(app);
    s.setValue(path(section, key), value);
}

void DeleteSetting(const QString& app, const QString& section) {
    QString s = section;
    // Slashes are replaced here as they are in path, so a section saved under a name with a slash
    // is the one removed.
    s.replace('/', '_');
    store(app).remove(s);
}

void DeleteSetting(const QString& app, const QString& section, const QString& key) {
    store(app).remove(path(section, key));
}

void UseSettingsFolder(const QString& folder) {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

}  // namespace kest::platform
