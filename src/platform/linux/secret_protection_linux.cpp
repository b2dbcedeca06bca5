// Secrets are sealed with a per-user random key (XSalsa20-Poly1305) that lives in the
// desktop keyring through the Secret Service, so the settings file never holds the value
// and a file copied elsewhere cannot be opened.
#include "platform/secret_protection.h"

#include <QMutex>

#include <libsecret/secret.h>
#include <sodium.h>

namespace lumaris::platform {

namespace {

const SecretSchema* key_schema() {
    static const SecretSchema schema = {"org.brevane.Lumaris.SettingsKey",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

constexpr const char* kPurpose = "settings-secrets";

class KeyringProtection final : public SecretProtection {
public:
    QString form_prefix() const override { return QString::fromLatin1(kKeyringPrefix); }

    std::optional<QByteArray> protect(const QByteArray& plain, QString* error) override {
        const std::optional<QByteArray> key = master_key(true, error);
        if (!key) {
            return std::nullopt;
        }
        QByteArray out(crypto_secretbox_NONCEBYTES + plain.size() + crypto_secretbox_MACBYTES,
                       '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.constData()),
                              static_cast<unsigned long long>(plain.size()), nonce,
                              reinterpret_cast<const unsigned char*>(key->constData()));
        return out;
    }

    std::optional<QByteArray> unprotect(const QByteArray& blob, QString* error) override {
        if (blob.size() <
            static_cast<qsizetype>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) {
            set(error, QStringLiteral("密文过短"));
            return std::nullopt;
        }
        const std::optional<QByteArray> key = master_key(false, error);
        if (!key) {
            return std::nullopt;
        }
        const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
        const qsizetype clen = blob.size() - static_cast<qsizetype>(crypto_secretbox_NONCEBYTES);
        QByteArray plain(clen - static_cast<qsizetype>(crypto_secretbox_MACBYTES), '\0');
        if (crypto_secretbox_open_easy(
                reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                static_cast<unsigned long long>(clen), nonce,
                reinterpret_cast<const unsigned char*>(key->constData())) != 0) {
            set(error, QStringLiteral("密钥不匹配或密文已损坏"));
            return std::nullopt;
        }
        return plain;
    }

private:
    static void set(QString* error, const QString& text) {
        if (error != nullptr) {
            *error = text;
        }
    }

    static bool default_collection_locked() {
        GError* gerror = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &gerror);
        if (service == nullptr) {
            if (gerror != nullptr) {
                g_error_free(gerror);
            }
            return false;
        }
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &gerror);
        const bool locked = collection != nullptr && secret_collection_get_locked(collection);
        if (collection != nullptr) {
            g_object_unref(collection);
        }
        if (gerror != nullptr) {
            g_error_free(gerror);
        }
        g_object_unref(service);
        return locked;
    }

    // The per-user key; created in the keyring on first protection.
    std::optional<QByteArray> master_key(bool create, QString* error) {
        QMutexLocker lock(&mutex_);
        if (!cached_key_.isEmpty()) {
            return cached_key_;
        }
        if (sodium_init() < 0) {
            set(error, QStringLiteral("libsodium 初始化失败"));
            return std::nullopt;
        }
        GError* gerror = nullptr;
        gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &gerror, "purpose",
                                                    kPurpose, nullptr);
        if (gerror != nullptr) {
            set(error, QString::fromUtf8(gerror->message));
            g_error_free(gerror);
            return std::nullopt;
        }
        if (stored != nullptr) {
            const QByteArray decoded = QByteArray::fromBase64(QByteArray(stored));
            secret_password_free(stored);
            if (decoded.size() != crypto_secretbox_KEYBYTES) {
                set(error, QStringLiteral("密钥环中的设置密钥无效"));
                return std::nullopt;
            }
            cached_key_ = decoded;
            return cached_key_;
        }
        // A locked keyring hides the key from the lookup. A new key stored now would replace
        // it once the keyring is unlocked and every value protected with it would be lost.
        if (default_collection_locked()) {
            set(error, QStringLiteral("密钥环已锁定，暂时无法读取设置密钥"));
            return std::nullopt;
        }
        if (!create) {
            set(error, QStringLiteral("密钥环中没有设置密钥"));
            return std::nullopt;
        }
        QByteArray key(crypto_secretbox_KEYBYTES, '\0');
        crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
        const QByteArray encoded = key.toBase64();
        const gboolean ok = secret_password_store_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, "Lumaris 设置密钥", encoded.constData(),
            nullptr, &gerror, "purpose", kPurpose, nullptr);
        if (!ok || gerror != nullptr) {
            set(error, gerror != nullptr ? QString::fromUtf8(gerror->message)
                                         : QStringLiteral("无法写入密钥环"));
            if (gerror != nullptr) {
                g_error_free(gerror);
            }
            return std::nullopt;
        }
        cached_key_ = key;
        return cached_key_;
    }

    QMutex mutex_;
    QByteArray cached_key_;
};

}  // namespace

SecretProtection& secret_protection() {
    static KeyringProtection instance;
    return instance;
}

}  // namespace lumaris::platform
