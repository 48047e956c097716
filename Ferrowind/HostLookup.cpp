#include "Ferrowind/HostLookup.h"

#include "Ferrowind/BackgroundTask.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

void lookUpHostFirst(const QUrl& url, int timeoutMs, QObject* context, std::function<void(const QString& error)> done)
{
    QString host = url.host();
    // Through a proxy, the proxy's name is the one looked up here.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (!proxies.isEmpty() && proxies.front().type() != QNetworkProxy::NoProxy
        && proxies.front().type() != QNetworkProxy::DefaultProxy)
        host = proxies.front().hostName();
    const QPointer<QObject> owner(context);
    // An address needs no look-up (and QHostInfo would look its name up instead).
    if (host.isEmpty() || !QHostAddress(host).isNull()) {
        postToOwner(owner, [done = std::move(done)] { done(QString()); });
        return;
    }
    // Whichever comes first, the answer or the time-out, is told; GUI thread.
    auto once = std::make_shared<std::function<void(const QString&)>>(std::move(done));
    const auto tell = [once](const QString& error) {
        if (auto told = std::exchange(*once, {}))
            told(error);
    };
    if (timeoutMs > 0)
        QTimer::singleShot(timeoutMs, context, [tell, host] {
            tell(QStringLiteral("Looking up %1 took too long").arg(host));
        });
    blockingPool().start([owner, host, tell] {
        const QHostInfo info = QHostInfo::fromName(host);
        const QString error = info.error() == QHostInfo::NoError ? QString() : info.errorString();
        postToOwner(owner, [tell, error] { tell(error); });
    });
}
