#pragma once

#include "config/ordered_json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace lumaris {

// Secret fields of the settings file, by section, in order.
QStringList secret_fields_for_section(const QString& section);

// True for text in one of the protected stored forms.
bool is_encrypted_value(const QString& value);

// The stored form of a value: empty stays empty, a protected form stays as it is.
// nullopt when the platform facility could not protect it (*error says why).
std::optional<QString> encrypt_secret(const QString& plaintext, QString* error = nullptr);

// The plain value of a stored form; a form that cannot be revealed gives empty text and a
// warning, plain text of older files comes back unchanged.
QString decrypt_secret(const QString& value);

// What a settings file holds in protected form for each secret field. Loading records it;
// writing consults it, so that a value that could not be revealed (a locked keyring, no
// session bus yet at autostart) stays in the file until a new value is set, and a value that
// cannot be protected keeps the field's previous protected value rather than going empty.
class StoredSecrets {
public:
    void clear();

private:
    friend OrderedJson protect_secrets_in_config_dict(const OrderedJson&, StoredSecrets*);
    friend void reveal_secrets_in_config_dict(OrderedJson&, StoredSecrets*);
    struct Entry {
        QString stored;           // the protected text in the file
        bool unrevealed = false;  // loaded but never revealed: the empty value is no choice
    };
    std::mutex mutex_;
    QHash<QString, Entry> entries_;  // by "SECTION.key"
};

// A copy for writing with every secret field in its protected form; a secret is never
// written in clear. Without `stored`, a field that cannot be protected is written empty
// (with a warning); with it, such a field keeps the protected value the file holds.
OrderedJson protect_secrets_in_config_dict(const OrderedJson& data,
                                           StoredSecrets* stored = nullptr);

// Replaces every secret field present by its plain value, in place, and records the
// protected values found in `stored`.
void reveal_secrets_in_config_dict(OrderedJson& data, StoredSecrets* stored = nullptr);

}  // namespace lumaris
