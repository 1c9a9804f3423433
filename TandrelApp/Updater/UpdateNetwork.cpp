/*
 * Turns a failed Qt network reply, a bad server response or an unsupported URL into a Japanese
 * message for the user. Common transfer errors get fixed wording, and a timeout and a cancelled
 * operation share one message.
 */
#include "TandrelApp/Updater/UpdateNetwork.h"

#include <QNetworkReply>

namespace UpdateNetwork {

std::string transferFailure(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return "要求がタイムアウトしました";
    case QNetworkReply::ConnectionRefusedError:
        return "サーバーに接続できませんでした";
    case QNetworkReply::HostNotFoundError:
        return "指定されたホスト名のサーバーが見つかりませんでした";
    case QNetworkReply::RemoteHostClosedError:
        return "ネットワーク接続が切れました";
    case QNetworkReply::UnknownContentError:
        // Qt's own text here is "Decompression failed: " with a detail that is mostly empty.
        return "サーバーから届いたデータを読み取れませんでした";
    case QNetworkReply::SslHandshakeFailedError:
        return "サーバーとの安全な接続を確立できませんでした";
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return "インターネット接続がオフラインのようです";
    default:
        // Every other error code keeps the text of Qt's own errorString.
        return reply.errorString().toStdString();
    }
}

std::string badServerResponse() {
    return "サーバーから不正な応答がありました";
}

std::string unsupportedURL() {
    return "サポートされていない URL です";
}

} // namespace UpdateNetwork
