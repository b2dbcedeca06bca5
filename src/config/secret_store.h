#pragma once

#include "config/ordered_json.h"

#include <QString>
#include <QStringList>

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

// A copy for writing with every secret field in its protected form. A field that cannot be
// protected is written empty (with a warning); a secret is never written in clear.
OrderedJson protect_secrets_in_config_dict(const OrderedJson& data);

// Replaces every secret field present by its plain value, in place.
void reveal_secrets_in_config_dict(OrderedJson& data);

}  // namespace lumaris
