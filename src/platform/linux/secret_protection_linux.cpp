// Secrets are sealed with a per-user random key (XSalsa20-Poly1305) that lives in the
// desktop keyring through the Secret Service, so the settings file never holds the value
// and a file copied elsewhere cannot be opened.
//
// libsecret (with gio and its dependencies) and libsodium are loaded when a secret is first
// needed: most runs never touch one, and linking them costs every run over a megabyte of
// resident memory.
#include "platform/secret_protection.h"

#include <QFileInfo>
#include <QLibrary>
#include <QMutex>

#include <libsecret/secret.h>
#include <sodium.h>

namespace lumaris::platform {

namespace {

// Functions of a library opened on first use; `error` is empty when every one resolved.
class LazyLibrary {
public:
    // Loads the library by base name and major version, e.g. libsodium.so.23 for ("sodium", 23); a
    // load failure is kept in `error`, after which resolve returns null without looking anything
    // up.
    LazyLibrary(const char* name, int version) : library_(QString::fromLatin1(name), version) {
        // Keeps the library mapped even if unload() is called, so the function pointers copied
        // into SecretApi stay valid after this object is destroyed.
        library_.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library_.load()) {
            error = QStringLiteral("无法加载 %1: %2")
                        .arg(QString::fromLatin1(name), library_.errorString());
        }
    }

    // Casts the looked-up address to the given function type. The first missing symbol sets
    // `error`, and each later call returns null at once, so `error` names only the first failure.
    template <typename Function>
    Function* resolve(const char* symbol) {
        if (!error.isEmpty()) {
            return nullptr;
        }
        auto* function = reinterpret_cast<Function*>(library_.resolve(symbol));
        if (function == nullptr) {
            error = QStringLiteral("%1 中缺少 %2")
                        .arg(library_.fileName(), QString::fromLatin1(symbol));
        }
        return function;
    }

    QString error;

private:
    QLibrary library_;
};

// Entry points used below, filled once by secret_api(). When `error` is non-empty some pointers
// are null, which is why master_key checks it before any call can reach them.
struct SecretApi {
    QString error;
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
    decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
    decltype(&::secret_password_store_sync) password_store_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::sodium_init) sodium_init = nullptr;
    decltype(&::randombytes_buf) random_bytes = nullptr;
    decltype(&::crypto_secretbox_easy) secretbox_easy = nullptr;
    decltype(&::crypto_secretbox_open_easy) secretbox_open_easy = nullptr;
    decltype(&::crypto_secretbox_keygen) secretbox_keygen = nullptr;
};

// Deduces the function type from the field's own pointer type, so the cast always matches the
// prototype the field was declared with.
template <typename Function>
void resolve_into(LazyLibrary& library, Function*& target, const char* symbol) {
    target = library.resolve<Function>(symbol);
}

// Loaded once, on the first call; never unloaded (gio keeps threads of its own).
const SecretApi& secret_api() {
    // A function-local static is initialised once even with concurrent first callers, so each
    // library is loaded at most once per run; a failed load is kept, not retried. libsodium is
    // loaded even when libsecret failed, but libsecret's message wins below because it is checked
    // first.
    static const SecretApi api = [] {
        SecretApi a;
        LazyLibrary secret("secret-1", 0);
        // gobject and glib come with libsecret; their symbols resolve through it.
        resolve_into(secret, a.service_get_sync, "secret_service_get_sync");
        resolve_into(secret, a.collection_for_alias_sync, "secret_collection_for_alias_sync");
        resolve_into(secret, a.collection_get_locked, "secret_collection_get_locked");
        resolve_into(secret, a.password_lookup_sync, "secret_password_lookup_sync");
        resolve_into(secret, a.password_store_sync, "secret_password_store_sync");
        resolve_into(secret, a.password_free, "secret_password_free");
        resolve_into(secret, a.object_unref, "g_object_unref");
        resolve_into(secret, a.error_free, "g_error_free");
        LazyLibrary sodium("sodium", 23);
        resolve_into(sodium, a.sodium_init, "sodium_init");
        resolve_into(sodium, a.random_bytes, "randombytes_buf");
        resolve_into(sodium, a.secretbox_easy, "crypto_secretbox_easy");
        resolve_into(sodium, a.secretbox_open_easy, "crypto_secretbox_open_easy");
        resolve_into(sodium, a.secretbox_keygen, "crypto_secretbox_keygen");
        a.error = !secret.error.isEmpty() ? secret.error : sodium.error;
        return a;
    }();
    return api;
}

// One string attribute, `purpose`, closed by the null-named entry; the zero and null members after
// the list fill the struct's reserved fields. Static, so the pointer stays valid for every lookup
// and store, which both pass kPurpose for that attribute.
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

    // Creates the key if the keyring has none. Layout: random nonce, then the MAC and ciphertext
    // written by crypto_secretbox_easy, so a 10-byte secret becomes 24 + 10 + 16 = 50 bytes.
    std::optional<QByteArray> protect(const QByteArray& plain, QString* error) override {
        const std::optional<QByteArray> key = master_key(true, error);
        if (!key) {
            return std::nullopt;
        }
        const SecretApi& api = secret_api();
        QByteArray out(crypto_secretbox_NONCEBYTES + plain.size() + crypto_secretbox_MACBYTES,
                       '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        // A fresh nonce for each call, since one nonce must not encrypt twice under the same key;
        // it travels in clear at the front for unprotect to read back.
        api.random_bytes(nonce, crypto_secretbox_NONCEBYTES);
        api.secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                           reinterpret_cast<const unsigned char*>(plain.constData()),
                           static_cast<unsigned long long>(plain.size()), nonce,
                           reinterpret_cast<const unsigned char*>(key->constData()));
        return out;
    }

    // Never creates a key, as a new one could not open old blobs. The length check keeps plain's
    // size below from going negative: a 40-byte blob gives clen 16 and an empty result.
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
        const SecretApi& api = secret_api();
        const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
        const qsizetype clen = blob.size() - static_cast<qsizetype>(crypto_secretbox_NONCEBYTES);
        QByteArray plain(clen - static_cast<qsizetype>(crypto_secretbox_MACBYTES), '\0');
        // Checks the MAC and returns nonzero when the key is wrong or any byte of nonce or
        // ciphertext changed.
        if (api.secretbox_open_easy(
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

    // Without a session bus, GLib would start one through X11 (autolaunch) together with a
    // keyring daemon that no one can unlock, and the keyring call would block for good.
    static bool session_bus_present() {
        // An explicit bus address counts as present as it stands; otherwise the per-user socket at
        // $XDG_RUNTIME_DIR/bus must exist.
        if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            return true;
        }
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
    }

    // Whether the default collection reports itself locked. Any failure to reach the service or
    // that collection gives false, leaving master_key to its later checks; every object and GError
    // taken here is released.
    static bool default_collection_locked() {
        const SecretApi& api = secret_api();
        GError* gerror = nullptr;
        SecretService* service = api.service_get_sync(SECRET_SERVICE_NONE, nullptr, &gerror);
        if (service == nullptr) {
            if (gerror != nullptr) {
                api.error_free(gerror);
            }
            return false;
        }
        SecretCollection* collection = api.collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &gerror);
        const bool locked = collection != nullptr && api.collection_get_locked(collection);
        if (collection != nullptr) {
            api.object_unref(collection);
        }
        if (gerror != nullptr) {
            api.error_free(gerror);
        }
        api.object_unref(service);
        return locked;
    }

    // The per-user key; created in the keyring on first protection.
    std::optional<QByteArray> master_key(bool create, QString* error) {
        // The lock covers the whole lookup-or-create, so two threads protecting at once cannot
        // each store a different new key.
        QMutexLocker lock(&mutex_);
        // Only a found or newly stored key is cached; every failure is retried on the next call,
        // e.g. once the keyring has been unlocked.
        if (!cached_key_.isEmpty()) {
            return cached_key_;
        }
        const SecretApi& api = secret_api();
        if (!api.error.isEmpty()) {
            set(error, api.error);
            return std::nullopt;
        }
        if (!session_bus_present()) {
            set(error, QStringLiteral("没有 D-Bus 会话总线，无法访问密钥环"));
            return std::nullopt;
        }
        // sodium_init returns 0 the first time and 1 when already done; only a negative value is
        // failure, so repeating it on each uncached call is harmless.
        if (api.sodium_init() < 0) {
            set(error, QStringLiteral("libsodium 初始化失败"));
            return std::nullopt;
        }
        GError* gerror = nullptr;
        // Blocking D-Bus call; the attributes follow as name, value pairs ended by nullptr,
        // matching the schema's single attribute.
        gchar* stored =
            api.password_lookup_sync(key_schema(), nullptr, &gerror, "purpose", kPurpose, nullptr);
        if (gerror != nullptr) {
            set(error, QString::fromUtf8(gerror->message));
            api.error_free(gerror);
            return std::nullopt;
        }
        if (stored != nullptr) {
            // The keyring holds the key as Base64 text; anything not decoding to exactly
            // crypto_secretbox_KEYBYTES (32) bytes is reported, never used or overwritten.
            const QByteArray decoded = QByteArray::fromBase64(QByteArray(stored));
            api.password_free(stored);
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
        // 32 bytes from libsodium's generator, stored Base64-encoded in the default collection
        // under the same purpose attribute, with a label that keyring tools show.
        QByteArray key(crypto_secretbox_KEYBYTES, '\0');
        api.secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
        const QByteArray encoded = key.toBase64();
        const gboolean ok = api.password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                    "Lumaris 设置密钥", encoded.constData(),
                                                    nullptr, &gerror, "purpose", kPurpose, nullptr);
        // A false return or a set GError counts as failure; the key is cached only after a
        // successful store, so nothing is protected with a key the keyring lacks.
        if (!ok || gerror != nullptr) {
            set(error, gerror != nullptr ? QString::fromUtf8(gerror->message)
                                         : QStringLiteral("无法写入密钥环"));
            if (gerror != nullptr) {
                api.error_free(gerror);
            }
            return std::nullopt;
        }
        cached_key_ = key;
        return cached_key_;
    }

    // Guards cached_key_, which stays empty until a key is loaded; a valid key is never empty.
    QMutex mutex_;
    QByteArray cached_key_;
};

}  // namespace

// One instance per process, so every caller shares the cached key.
SecretProtection& secret_protection() {
    static KeyringProtection instance;
    return instance;
}

}  // namespace lumaris::platform
