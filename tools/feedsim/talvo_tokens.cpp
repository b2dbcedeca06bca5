/*
 * Checks whether a token in one of the book's tables is current, gives an access token's expiry,
 * and holds the one book all services share.
 */
#include "talvo_tokens.h"

namespace lumaris::feedsim {

bool TalvoTokenBook::current(const QHash<QString, qint64>& tokens, const QString& token,
                             qint64 now_ms) {
    const auto it = tokens.constFind(token);
    // A stored 0 never expires; any other expiry is current only strictly before it, so at now_ms
    // equal to the expiry the token counts as expired.
    return it != tokens.constEnd() && (*it == 0 || now_ms < *it);
}

qint64 TalvoTokenBook::access_expiry(const QString& token, qint64 now_ms) const {
    return current(access_tokens, token, now_ms) ? access_tokens.value(token) : -1;
}

TalvoTokenBook& talvo_token_book() {
    static TalvoTokenBook book;
    return book;
}

}  // namespace lumaris::feedsim
