/*
 * DPAPI seals bytes to the current user's credentials; both calls return a system buffer that is
 * copied into a QByteArray and freed with LocalFree.
 */
#include "platform/secret_protection.h"

#include <dpapi.h>
#include <windows.h>

namespace lumaris::platform {

namespace {

class DpapiProtection final : public SecretProtection {
public:
    QString form_prefix() const override { return QString::fromLatin1(kDpapiPrefix); }

    std::optional<QByteArray> protect(const QByteArray& plain, QString* error) override {
        // DATA_BLOB wants a non-const pointer, hence the const_cast; the input is only read.
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(plain.constData()))};
        DATA_BLOB out{};
        // No description, extra entropy, prompt or flags, so any process running as the same user
        // can unprotect the result.
        if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
            if (error != nullptr) {
                *error = QStringLiteral("CryptProtectData 失败: %1").arg(::GetLastError());
            }
            return std::nullopt;
        }
        // Copied out before LocalFree releases the system buffer.
        QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
        ::LocalFree(out.pbData);
        return result;
    }

    std::optional<QByteArray> unprotect(const QByteArray& blob, QString* error) override {
        DATA_BLOB in{static_cast<DWORD>(blob.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(blob.constData()))};
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
            if (error != nullptr) {
                *error = QStringLiteral("CryptUnprotectData 失败: %1").arg(::GetLastError());
            }
            return std::nullopt;
        }
        QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
        ::LocalFree(out.pbData);
        return result;
    }
};

}  // namespace

SecretProtection& secret_protection() {
    static DpapiProtection instance;
    return instance;
}

}  // namespace lumaris::platform
