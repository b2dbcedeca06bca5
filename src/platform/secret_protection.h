#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris::platform {

// Per-user protection of small secrets at rest: only the same user on the same machine
// can turn the protected bytes back into the value.
class SecretProtection {
public:
    virtual ~SecretProtection() = default;
    // Prefix of the stored form this facility writes.
    virtual QString form_prefix() const = 0;
    virtual std::optional<QByteArray> protect(const QByteArray& plain, QString* error) = 0;
    virtual std::optional<QByteArray> unprotect(const QByteArray& blob, QString* error) = 0;
};

// The facility of this platform (Windows data protection, or the desktop keyring).
SecretProtection& secret_protection();

// The Windows data-protection form, which other platforms can recognise but not reveal.
inline constexpr const char* kDpapiPrefix = "enc:v1:";
// The keyring form written where Windows data protection does not exist.
inline constexpr const char* kKeyringPrefix = "kr:v1:";

}  // namespace lumaris::platform
