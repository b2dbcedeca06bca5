/*
 * Replaces each markup-special character with its entity reference and copies the rest unchanged;
 * a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
 */
#include "platform/native_notifications.h"

namespace lumaris::platform {

QString escape_notification_markup(const QString& text) {
    QString out;
    // Sixteen spare units, as each escape adds three to five characters.
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += QLatin1String("&amp;");
                break;
            case '<':
                out += QLatin1String("&lt;");
                break;
            case '>':
                out += QLatin1String("&gt;");
                break;
            case '"':
                out += QLatin1String("&quot;");
                break;
            case '\'':
                out += QLatin1String("&apos;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace lumaris::platform
