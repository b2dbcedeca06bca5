#include "talvo_service.h"

#include "output.h"
#include "placeholders.h"

#include <QJsonDocument>

namespace lumaris::feedsim {

namespace {

const QString kTyphoonPath = QStringLiteral("/get/typhoon.php");
const QByteArray kNoTyphoon = QByteArrayLiteral(R"({"code":200,"msg":"当前无台风","data":[]})");

const QByteArray kSample = QByteArrayLiteral(
    R"({"code":200,"msg":"success","Data":[{"tfid":"202412","name":"山陀儿","enname":"KRATHON",)"
    R"("isactive":"1","latitude":"21.2","longitude":"120.1","points":[{"time":"${cst}",)"
    R"("strong":"强台风","power":"15","speed":"48","pressure":"945","movespeed":"8",)"
    R"("movedirection":"北","remark":"预计将在台湾南部沿海登陆"}]}]})");

}  // namespace

TalvoService::TalvoService(QObject* parent)
    : SimulatedService(QStringLiteral("talvo"), {}, {kTyphoonPath}, parent), typhoon_(kNoTyphoon) {}

bool TalvoService::store(const QString& path, const QByteArray& json, QString* error) {
    if (path != kTyphoonPath) {
        *error = QStringLiteral("store the typhoon on talvo:%1").arg(kTyphoonPath);
        return false;
    }
    typhoon_ = json;
    log_event(QStringLiteral("talvo: typhoon answer is now %1")
                  .arg(printable(QString::fromUtf8(json), 80)));
    return true;
}

HttpReply TalvoService::on_http_get(const QString& path, const QUrlQuery& query) {
    if (path != kTyphoonPath) {
        return SimulatedService::on_http_get(path, query);
    }
    return HttpReply{200, "application/json; charset=utf-8", typhoon_};
}

QByteArray TalvoService::sample_frame(const QString& /*path*/) const {
    return expand_placeholders(kSample, QDateTime::currentDateTimeUtc());
}

}  // namespace lumaris::feedsim
