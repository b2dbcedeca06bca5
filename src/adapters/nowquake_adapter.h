#pragma once

#include "adapters/base_adapter.h"

#include <QJsonObject>

#include <atomic>
#include <optional>

namespace lumaris {

inline const QString NOWQUAKE_CENCINT_ORG = QStringLiteral("中国地震台网中心地震烈度速报");

// Decoded contours never grow beyond this, whatever the compressed data declares.
inline constexpr qint64 NOWQUAKE_FORECAST_MAX_BYTES = 8LL * 1024 * 1024;
// An event id longer than this is no id of the service.
inline constexpr int NOWQUAKE_MAX_EQ_ID_LENGTH = 256;

// CENC intensity reports relayed by NowQuake: pushed events and the latest event fetched
// over HTTP right after a connection opens. Keeps the duplicate key of the last event it
// turned into a record, shared by both paths.
class NowquakeCencintAdapter : public BaseAdapter {
public:
    using BaseAdapter::BaseAdapter;

    std::optional<EventRecord> parse(const QJsonValue& raw) override;
    QString get_organization_name() const override { return NOWQUAKE_CENCINT_ORG; }

    // GET /lastid, then /event/{eq_id} from `http_base` (empty: the deployment's); blocks
    // the calling thread (never the user-interface one) for at most about `timeout_seconds`
    // per request. `cancel` set: the request in flight is abandoned.
    std::optional<EventRecord> fetch_latest_event(double timeout_seconds = 12.0,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  const QString& http_base = QString());

private:
    QString last_key_;
};

// ---- the pieces of contour decoding, for tests and measurements

// Base64 text (whitespace ignored) to bytes; nullopt when it is not Base64.
std::optional<QByteArray> nowquake_base64_decode(const QByteArray& text);
// Streaming Zstandard decompression that stops at `max_output` bytes of output; nullopt
// with *error on damaged, truncated or oversized data.
std::optional<QByteArray> nowquake_zstd_decompress(const QByteArray& compressed, qint64 max_output,
                                                   QString* error);
// The `forecast` field as a GeoJSON object; nullopt (with the debug line) when it is absent
// or cannot be decoded.
std::optional<QJsonObject> _decode_forecast_geojson(const QJsonValue& forecast);

// A station object with the keys the station map reads added.
QJsonObject _normalize_station(const QJsonObject& station);

// "/event/" and the id as one encoded path segment; nullopt with *error for an id that
// cannot be one (control characters, "." or "..", too long).
std::optional<QString> nowquake_event_path(const QString& eq_id, QString* error);

}  // namespace lumaris
