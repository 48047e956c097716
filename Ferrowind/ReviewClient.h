#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;

// One review as the feedback service receives it.
struct ReviewSubmission {
    QString name;
    QString text;
    bool quotable = false;
    std::optional<QString> email; // absent: the key is left out of the body
    QString uid;
    QString version;
    QString platform;

    // Compact JSON with the keys in the service's order: name, text, quotable, email (when present), uid,
    // version, platform.
    QByteArray toJson() const;
    static std::optional<ReviewSubmission> fromJson(const QByteArray& body);
    bool operator==(const ReviewSubmission&) const = default;
};

struct ReviewReceipt {
    bool ok = false;
    qint64 received = 0;
    bool operator==(const ReviewReceipt&) const = default;
};

// Why a review was not accepted; every case has a message for the user.
struct ReviewError {
    enum class Kind { service, transport, invalidName, invalidText, invalidEmail, tooSoon };
    Kind kind = Kind::service;
    int status = 0;              // service only
    std::optional<QString> code; // service only

    static ReviewError service(int status, std::optional<QString> code) { return {Kind::service, status, std::move(code)}; }
    static ReviewError of(Kind kind) { return {kind, 0, std::nullopt}; }

    QString description() const;
    bool operator==(const ReviewError& other) const;
};

// One HTTP exchange as the client asks for it.
struct ReviewRequest {
    QUrl url;
    QByteArray method;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeoutMs = 0;
};

// What came back: an HTTP answer (any status), or no answer at all.
struct ReviewResponse {
    bool answered = false; // false: no connection, timeout, TLS failure or not HTTP
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// Performs one exchange; `done` runs once, on the caller's thread, after send() has returned.
class ReviewTransport {
public:
    virtual ~ReviewTransport() = default;
    virtual void send(const ReviewRequest& request, std::function<void(const ReviewResponse&)> done) = 0;
};

// The application's transport: a QNetworkAccessManager of its own. Only https is sent, and plain http only to a
// loopback address; anything else fails as an unreachable service without a byte sent.
class NetworkReviewTransport final : public QObject, public ReviewTransport {
    Q_OBJECT
public:
    explicit NetworkReviewTransport(QObject* parent = nullptr);
    ~NetworkReviewTransport() override;
    void send(const ReviewRequest& request, std::function<void(const ReviewResponse&)> done) override;

    static bool allowsURL(const QUrl& url);

private:
    QNetworkAccessManager* m_network = nullptr;
};

// Posts one review per call and turns the answer into a receipt or a ReviewError. Keeps no state between calls
// and logs nothing.
class ReviewClient {
public:
    static constexpr int timeoutMs = 20000;
    using Result = std::variant<ReviewReceipt, ReviewError>;

    ReviewClient(std::shared_ptr<ReviewTransport> transport, QUrl endpoint, int timeout = timeoutMs);

    void submit(const ReviewSubmission& submission, std::function<void(const Result&)> done) const;

    ReviewRequest request(const ReviewSubmission& submission) const;
    static Result mapResponse(const ReviewResponse& response);
    const QUrl& endpoint() const { return m_endpoint; }

private:
    std::shared_ptr<ReviewTransport> m_transport;
    QUrl m_endpoint;
    int m_timeout;
};
