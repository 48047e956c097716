/*
 * Builds a review as JSON, sends it over HTTP and turns the reply into either a receipt or a typed
 * error. ReviewClient::submit() makes a POST request from the stored endpoint and timeout, hands
 * it to a ReviewTransport, and passes the transport's response through mapResponse() to the
 * caller's callback. NetworkReviewTransport refuses URLs outside https and loopback http, resolves
 * the host before connecting, and reports any HTTP status with its headers and body, so only a
 * missing answer counts as a transport failure. ReviewError turns each kind into a message for the
 * user.
 */
#include "Ferrowind/ReviewClient.h"

#include "Ferrowind/HostLookup.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace {

// A JSON string literal for `text` (quotes and escapes included).
QByteArray jsonString(const QString& text)
{
    // Serialises a one-element array and cuts off its brackets, leaving Qt's own quoting and
    // escaping. For example, a"b becomes ["a\"b"], then "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray ReviewSubmission::toJson() const
{
    // Written by hand: QJsonObject sorts its keys, and the service's order is part of the format.
    QByteArray out = "{\"name\":" + jsonString(name) + ",\"text\":" + jsonString(text)
                     + ",\"quotable\":" + (quotable ? "true" : "false");
    if (email)
        out += ",\"email\":" + jsonString(*email);
    out += ",\"uid\":" + jsonString(uid) + ",\"version\":" + jsonString(version)
           + ",\"platform\":" + jsonString(platform) + "}";
    return out;
}

std::optional<ReviewSubmission> ReviewSubmission::fromJson(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Each required key must be present with the right JSON type; a missing key reads as undefined
    // and fails the check. Keys the struct does not know are ignored.
    for (const char* key : {"name", "text", "uid", "version", "platform"})
        if (!o.value(QLatin1String(key)).isString())
            return std::nullopt;
    if (!o.value(QLatin1String("quotable")).isBool())
        return std::nullopt;
    ReviewSubmission s;
    s.name = o.value(QLatin1String("name")).toString();
    s.text = o.value(QLatin1String("text")).toString();
    s.quotable = o.value(QLatin1String("quotable")).toBool();
    // email may be absent, but when present it must be a string; a null or a number rejects the
    // whole body.
    if (o.contains(QLatin1String("email"))) {
        if (!o.value(QLatin1String("email")).isString())
            return std::nullopt;
        s.email = o.value(QLatin1String("email")).toString();
    }
    s.uid = o.value(QLatin1String("uid")).toString();
    s.version = o.value(QLatin1String("version")).toString();
    s.platform = o.value(QLatin1String("platform")).toString();
    return s;
}

QString ReviewError::description() const
{
    // Kind::service, and any value outside the enum, falls through to the generic message at the
    // end.
    switch (kind) {
    case Kind::service:
        break;
    case Kind::transport:
        return QStringLiteral("Could not send your review. Check your connection and try again.");
    case Kind::invalidName:
        return QStringLiteral("Please add your name, in 80 characters or fewer.");
    case Kind::invalidText:
        return QStringLiteral("Please write between 20 and 1,200 characters.");
    case Kind::invalidEmail:
        return QStringLiteral("That does not look like an email address.");
    case Kind::tooSoon:
        return QStringLiteral("Your review was sent a moment ago. Please wait a minute before sending it again.");
    }
    return QStringLiteral("Could not send your review. Please try again in a few minutes.");
}

bool ReviewError::operator==(const ReviewError& other) const
{
    if (kind != other.kind)
        return false;
    // status and code only count for service errors; two errors of any other kind are equal
    // whatever those fields hold.
    return kind != Kind::service || (status == other.status && code == other.code);
}

// ---- transport ----

NetworkReviewTransport::NetworkReviewTransport(QObject* parent) : QObject(parent) {}

NetworkReviewTransport::~NetworkReviewTransport() = default;

bool NetworkReviewTransport::allowsURL(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

void NetworkReviewTransport::send(const ReviewRequest& request, std::function<void(const ReviewResponse&)> done)
{
    if (!allowsURL(request.url)) {
        // Deferred through the event loop so that done still runs after send() returns, as the
        // interface promises, even when nothing is sent.
        QTimer::singleShot(0, this, [done] { done(ReviewResponse{}); });
        return;
    }
    // The name first, where the end of the process does not wait for it; a name that is not found is no answer.
    lookUpHostFirst(request.url, request.timeoutMs, this, [this, request, done](const QString& lookUpError) {
        // A non-empty lookup error ends the exchange as no answer, before any connection is
        // attempted.
        if (!lookUpError.isEmpty()) {
            done(ReviewResponse{});
            return;
        }
        // The network manager is created on first use, parented to this transport, and reused for
        // later sends.
        if (!m_network)
            m_network = new QNetworkAccessManager(this);
        QNetworkRequest out(request.url);
        // A redirect is an answer like any other: the review is not posted anywhere else.
        out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // The request is aborted if no bytes move for this many milliseconds.
        out.setTransferTimeout(request.timeoutMs);
        for (const auto& [name, value] : request.headers)
            out.setRawHeader(name, value);
        QNetworkReply* reply = m_network->sendCustomRequest(out, request.method, request.body);
        connect(reply, &QNetworkReply::finished, this, [reply, done] {
            // deleteLater rather than delete, because the reply is still read below and this runs
            // inside its own signal.
            reply->deleteLater();
            ReviewResponse response;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // A 4xx or 5xx still carries a status and a body to read; only a missing answer is a transport failure.
            if (status.isValid()) {
                response.answered = true;
                response.status = status.toInt();
                for (const auto& pair : reply->rawHeaderPairs())
                    response.headers.append(pair);
                response.body = reply->readAll();
            }
            done(response);
        });
    });
}

// ---- client ----

ReviewClient::ReviewClient(std::shared_ptr<ReviewTransport> transport, QUrl endpoint, int timeout)
    : m_transport(std::move(transport))
    , m_endpoint(std::move(endpoint))
    , m_timeout(timeout)
{
}

// Every request posts JSON and asks for JSON back, with the timeout given to the constructor
// (20,000 ms by default).
ReviewRequest ReviewClient::request(const ReviewSubmission& submission) const
{
    ReviewRequest out;
    out.url = m_endpoint;
    out.method = "POST";
    out.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    out.body = submission.toJson();
    out.timeoutMs = m_timeout;
    return out;
}

void ReviewClient::submit(const ReviewSubmission& submission, std::function<void(const Result&)> done) const
{
    // The transport's raw response is mapped here, so callers only ever see a Result.
    m_transport->send(request(submission), [done](const ReviewResponse& response) { done(mapResponse(response)); });
}

ReviewClient::Result ReviewClient::mapResponse(const ReviewResponse& response)
{
    if (!response.answered)
        return ReviewError::of(ReviewError::Kind::transport);
    const int status = response.status;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    // Only 2xx counts as success; a 3xx kept by the manual redirect policy falls to the error
    // branch below.
    if (status >= 200 && status <= 299) {
        const QJsonObject o = doc.object();
        const QJsonValue ok = o.value(QLatin1String("ok"));
        const QJsonValue received = o.value(QLatin1String("received"));
        // A whole number that a 64-bit integer holds: 2^63 itself is already out of range.
        constexpr double twoTo63 = 9223372036854775808.0;
        const double value = received.toDouble();
        const bool integral = received.isDouble() && std::trunc(value) == value && value >= -twoTo63
                              && value < twoTo63;
        // ok must be the boolean true; false is treated as unreadable as well.
        if (!doc.isObject() || !ok.isBool() || !integral || !ok.toBool())
            return ReviewError::service(status, QStringLiteral("unreadable"));
        return ReviewReceipt{true, static_cast<qint64>(value)};
    }
    std::optional<QString> code;
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        // The error code is read only from an object whose values are all strings.
        // {"error":"too_soon"} maps to tooSoon, but {"error":"too_soon","retry":30} leaves code
        // empty and becomes a plain service error.
        bool allText = true;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            allText = allText && it.value().isString();
        if (allText && o.contains(QLatin1String("error")))
            code = o.value(QLatin1String("error")).toString();
    }
    using Kind = ReviewError::Kind;
    // An empty optional compares unequal to every code, so a body without a usable code goes
    // straight to the service error.
    if (code == QLatin1String("invalid_name"))
        return ReviewError::of(Kind::invalidName);
    if (code == QLatin1String("invalid_text"))
        return ReviewError::of(Kind::invalidText);
    if (code == QLatin1String("invalid_email"))
        return ReviewError::of(Kind::invalidEmail);
    if (code == QLatin1String("too_soon"))
        return ReviewError::of(Kind::tooSoon);
    // Unknown codes keep their text along with the status; a 500 carrying {"error":"x"} becomes
    // service(500, "x").
    return ReviewError::service(status, code);
}
