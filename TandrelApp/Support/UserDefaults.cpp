/*
 * Keeps the user defaults in one INI file per domain, named after the domain, in the generic
 * config folder; the standard instance uses the application's bundle identifier as its domain, or
 * a fixed name when there is none. Every read and write opens the file anew through
 * persistentDomain. Each write or removal syncs before emitting changed, so a listener that reads
 * the key sees the new value. The typed getters give nullopt, not a default, for a missing or
 * unusable value.
 */
#include "TandrelApp/Support/UserDefaults.h"

#include <cmath>

#include <QStandardPaths>

#include "Platform/Workspace/Workspace.h"

UserDefaults& UserDefaults::standard() {
    // Never deleted, so it stays valid even during static destruction at exit.
    static UserDefaults* defaults = new UserDefaults;
    return *defaults;
}

std::string UserDefaults::domain() const {
    return Workspace::ownBundleIdentifier().value_or("qorvix.tandrel.app");
}

QVariant UserDefaults::value(const QString& key) const {
    return persistentDomain(domain())->value(key);
}

bool UserDefaults::contains(const QString& key) const {
    return persistentDomain(domain())->contains(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant stored = value(key);
    if (!stored.isValid() || !stored.canConvert<QString>()) {
        return std::nullopt;
    }
    return stored.toString();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    bool ok = false;
    const double number = value(key).toDouble(&ok);
    // NaN and infinities count as absent, like text that is no number.
    if (!ok || !std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

// A value read back from the INI file comes as text, so "TRUE" or "false" in any case is accepted;
// other text, such as "1", gives nullopt, as does any type but bool and string.
std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const QVariant stored = value(key);
    if (stored.metaType().id() == QMetaType::Bool) {
        return stored.toBool();
    }
    if (stored.metaType().id() != QMetaType::QString) {
        return std::nullopt;
    }
    const QString text = stored.toString();
    if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) {
        return false;
    }
    return std::nullopt;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    auto settings = persistentDomain(domain());
    settings->setValue(key, value);
    settings->sync();
    emit changed(key);
}

void UserDefaults::remove(const QString& key) {
    auto settings = persistentDomain(domain());
    settings->remove(key);
    settings->sync();
    emit changed(key);
}

// A fresh QSettings on "<config folder>/<name>.conf" for each call.
std::unique_ptr<QSettings> UserDefaults::persistentDomain(const std::string& name) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::make_unique<QSettings>(folder + QStringLiteral("/") + QString::fromStdString(name) +
                                           QStringLiteral(".conf"),
                                       QSettings::IniFormat);
}

void UserDefaults::removePersistentDomain(const std::string& name) {
    auto settings = persistentDomain(name);
    const QStringList keys = settings->allKeys();
    settings->clear();
    settings->sync();
    UserDefaults& defaults = standard();
    // Listeners hear of each key that was there, but only when the cleared domain is the standard
    // instance's own.
    if (name == defaults.domain()) {
        for (const QString& key : keys) {
            emit defaults.changed(key);
        }
    }
}
