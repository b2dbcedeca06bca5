/*
 * Converts the secret fields of a settings document between the protected form stored on disk and
 * plain text, using the platform protection facility. encrypt_secret and decrypt_secret handle a
 * single value. reveal_secrets_in_config_dict runs on load and protect_secrets_in_config_dict on
 * save, and both walk the fixed kSecretFields list. An optional StoredSecrets, locked for the
 * whole walk, carries what loading found over to saving. That way a value that could not be
 * revealed or protected keeps its previous protected text in the file instead of being emptied.
 */
#include "config/secret_store.h"

#include "base/logger.h"
#include "platform/secret_protection.h"

#include <QStringDecoder>

namespace lumaris {

namespace {

const QString kDpapi = QString::fromLatin1(platform::kDpapiPrefix);
const QString kKeyring = QString::fromLatin1(platform::kKeyringPrefix);

struct SecretField {
    const char* section;
    const char* key;
};
// Every function below that touches secret fields walks this list. A field missing here is neither
// protected on save nor revealed on load.
constexpr SecretField kSecretFields[] = {
    {"WS_CONFIG", "kovra_api_key"},         {"WS_CONFIG", "whews_token"},
    {"WS_CONFIG", "whews_cea_app_secret"},  {"WS_CONFIG", "eqsc_login_token"},
    {"WS_CONFIG", "talvo_login_token"},     {"WS_CONFIG", "talvo_refresh_token"},
    {"TRANSLATION_CONFIG", "baidu_secret"},
};

// Rejects empty text as well as any malformed input. toLatin1 turns characters outside Latin-1
// into '?', which is not a base64 character, so such text also fails to decode.
std::optional<QByteArray> strict_base64(const QString& text) {
    const auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || text.isEmpty()) {
        return std::nullopt;
    }
    return result.decoded;
}

}  // namespace

// Keeps table order. A section with no secret fields gives an empty list.
QStringList secret_fields_for_section(const QString& section) {
    QStringList out;
    for (const SecretField& f : kSecretFields) {
        if (section == QLatin1String(f.section)) {
            out << QLatin1String(f.key);
        }
    }
    return out;
}

bool is_encrypted_value(const QString& value) {
    return value.startsWith(kDpapi) || value.startsWith(kKeyring);
}

// Text that is already in a protected form is returned untouched, so saving a value that was never
// revealed does not wrap it a second time.
std::optional<QString> encrypt_secret(const QString& plaintext, QString* error) {
    if (plaintext.isEmpty() || is_encrypted_value(plaintext)) {
        return plaintext;
    }
    platform::SecretProtection& facility = platform::secret_protection();
    QString why;
    std::optional<QByteArray> blob;
    // Exceptions from the facility are turned into an ordinary failure, with the message as the
    // reason.
    try {
        blob = facility.protect(plaintext.toUtf8(), &why);
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what());
        get_logger().debug(QStringLiteral("DPAPI 加密失败: %1").arg(why));
    }
    if (!blob) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    // The prefix comes from the facility in use, so decrypt_secret can later tell which platform
    // wrote the value.
    return facility.form_prefix() + QString::fromLatin1(blob->toBase64());
}

QString decrypt_secret(const QString& value) {
    if (value.isEmpty() || !is_encrypted_value(value)) {
        return value;
    }
    platform::SecretProtection& facility = platform::secret_protection();
    // The prefix found decides how much is cut before decoding. A corrupt body is reported before
    // a foreign platform, so the two cases give different warnings.
    const bool dpapi = value.startsWith(kDpapi);
    const std::optional<QByteArray> blob =
        strict_base64(value.mid(dpapi ? kDpapi.size() : kKeyring.size()));
    if (!blob) {
        get_logger().warning(QStringLiteral("敏感字段密文损坏，已忽略该值"));
        return QString();
    }
    if (!value.startsWith(facility.form_prefix())) {
        // A form written by another platform's facility cannot be revealed here.
        get_logger().warning(
            dpapi ? QStringLiteral("敏感字段 DPAPI 解密失败（可能换用户/机器），已清空该密钥")
                  : QStringLiteral("敏感字段密钥环解密失败（可能换用户/机器），已清空该密钥"));
        return QString();
    }
    QString why;
    std::optional<QByteArray> plain;
    try {
        // If unprotect throws, why may stay empty, so the warning below can carry no reason.
        plain = facility.unprotect(*blob, &why);
    } catch (const std::exception& e) {
        get_logger().debug(QStringLiteral("DPAPI 解密失败: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!plain) {
        get_logger().warning(
            dpapi ? QStringLiteral("敏感字段 DPAPI 解密失败（可能换用户/机器），已清空该密钥")
                  : QStringLiteral("敏感字段密钥环解密失败（可能换用户/机器），已清空该密钥: %1")
                        .arg(why));
        return QString();
    }
    // Stateless decoding of the whole buffer. Invalid UTF-8 empties the value instead of handing
    // back text with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(*plain);
    if (decoder.hasError()) {
        get_logger().warning(QStringLiteral("敏感字段解密结果非 UTF-8，已清空"));
        return QString();
    }
    return text;
}

void StoredSecrets::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// Works on a copy and returns non-object input unchanged. The lock spans the whole loop, so a
// concurrent reveal cannot interleave entries.
OrderedJson protect_secrets_in_config_dict(const OrderedJson& data, StoredSecrets* stored) {
    OrderedJson out = data;
    if (!out.is_object()) {
        return out;
    }
    std::unique_lock<std::mutex> lock;
    if (stored != nullptr) {
        lock = std::unique_lock(stored->mutex_);
    }
    for (const SecretField& f : kSecretFields) {
        OrderedJson* section = out.find(QLatin1String(f.section));
        if (section == nullptr || !section->is_object()) {
            continue;
        }
        // A field absent from its section stays absent. Only keys already present are rewritten.
        OrderedJson* value = section->find(QLatin1String(f.key));
        if (value == nullptr) {
            continue;
        }
        // Entries are keyed like "WS_CONFIG.whews_token".
        const QString name = QLatin1String(f.section) + QLatin1Char('.') + QLatin1String(f.key);
        StoredSecrets::Entry* kept = nullptr;
        if (stored != nullptr) {
            const auto it = stored->entries_.find(name);
            kept = it != stored->entries_.end() ? &it.value() : nullptr;
        }
        // A non-string value counts as empty, so it is written back as empty text or as the kept
        // protected form.
        const QString plain = value->is_string() ? value->as_string() : QString();
        if (plain.isEmpty()) {
            // Empty after a failed reveal means nothing was chosen, so the old protected text is
            // kept. Empty otherwise means the user cleared the field, so the entry is dropped.
            if (kept != nullptr && kept->unrevealed) {
                *value = OrderedJson(kept->stored);  // still locked away, not cleared
            } else {
                *value = OrderedJson(QString());
                if (stored != nullptr) {
                    stored->entries_.remove(name);
                }
            }
            continue;
        }
        QString why;
        const std::optional<QString> protected_form = encrypt_secret(plain, &why);
        if (protected_form) {
            *value = OrderedJson(*protected_form);
            if (stored != nullptr) {
                // A fresh entry starts revealed, so a later empty value clears the field.
                stored->entries_.insert(name, {*protected_form, false});
            }
        } else if (kept != nullptr) {
            *value = OrderedJson(kept->stored);
            kept->unrevealed = false;  // a new value was set: an empty one later is a choice
            get_logger().warning(
                QStringLiteral("敏感字段 %1 加密失败，文件中保留原有密文，新值仅保留在内存中: %2")
                    .arg(name, why));
        } else {
            *value = OrderedJson(QString());
            get_logger().warning(
                QStringLiteral("敏感字段 %1 加密失败，未保存该字段（仅保留在内存中）: %2")
                    .arg(name, why));
        }
    }
    return out;
}

// Non-string values are skipped and left as they are.
void reveal_secrets_in_config_dict(OrderedJson& data, StoredSecrets* stored) {
    std::unique_lock<std::mutex> lock;
    if (stored != nullptr) {
        lock = std::unique_lock(stored->mutex_);
    }
    for (const SecretField& f : kSecretFields) {
        OrderedJson* section = data.find(QLatin1String(f.section));
        if (section == nullptr || !section->is_object()) {
            continue;
        }
        OrderedJson* value = section->find(QLatin1String(f.key));
        if (value == nullptr || !value->is_string()) {
            continue;
        }
        const QString text = value->as_string();
        const QString plain = decrypt_secret(text);
        // Only protected values are recorded. Plain text from older files leaves no entry, so an
        // empty value on save clears it. An empty reveal result marks the entry unrevealed.
        if (stored != nullptr && is_encrypted_value(text)) {
            const QString name = QLatin1String(f.section) + QLatin1Char('.') + QLatin1String(f.key);
            stored->entries_.insert(name, {text, plain.isEmpty()});
        }
        *value = OrderedJson(plain);
    }
}

}  // namespace lumaris
