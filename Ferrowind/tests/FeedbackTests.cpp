/*
 * Checks the review feature at four layers: the form rules (reviewCanSend, trimmedScalarCount,
 * reviewCountCaption), FeedbackModel's prompt timing and what it keeps in Settings, ReviewClient's
 * request body and its mapping of answers, and NetworkReviewTransport against a local HTTP stub.
 * Most tests build a FeedbackWorld, whose FakeReviewTransport hands back the canned `next` answer
 * and records every request. With that fake, the tests read the callback's result as soon as
 * sendReview or submit returns. The network tests use the real transport, which answers later, so
 * they wait for the result with QTest::qWaitFor.
 */
#include "ActivityLog.h"
#include "FeedbackModel.h"
#include "HelpPages.h"
#include "ReviewClient.h"
#include "Settings.h"

#include "support/FeedbackTestSupport.h"
#include "support/QtPrinters.h"

#include "b2emu/HttpServer.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Concatenates piece `times` times, so repeated("ab", 3) gives "ababab"; zero or a negative count
// gives an empty string.
QString repeated(const QString& piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Members initialize in declaration order, and that order is needed: dir exists before the
// settings path is taken, and settings and log exist before the model binds to them. The model's
// ReviewClient shares `transport`, so a test sets transport->next and reads transport->requests
// through the same object. Each world has its own temporary settings file, so it starts with no
// keys set.
struct FeedbackWorld {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log{*settings, QString()};
    std::shared_ptr<FakeReviewTransport> transport = std::make_shared<FakeReviewTransport>();
    FeedbackModel model{*settings, log, ReviewClient(transport, kFeedbackEndpointURL)};
};

} // namespace

// The limits are a trimmed name of 1 to 80 scalars and a trimmed text of 20 to 1200 scalars. Both
// are counted in Unicode scalars, not UTF-16 units or visible characters.
TEST(ReviewForm, NamesAndWordsAreCountedInScalarsAfterTrimming)
{
    const QString words20 = repeated(QStringLiteral("a"), 20);
    // U+1F468 U+200D U+1F469 U+200D U+1F467: one family emoji of five scalars.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    struct Case {
        QString name;
        QString text;
        bool canSend;
    };
    // Worked cases: 16 families make 16 × 5 = 80 scalars and pass, and one more "x" makes 81 and
    // fails. 4 families are 20 scalars though only 4 characters, so they pass. 3 families plus
    // "abcd" are 15 + 4 = 19 scalars, so they fail. Surrounding whitespace and newlines never
    // count.
    const Case cases[] = {
        {QStringLiteral("   "), words20, false},
        {QStringLiteral("A"), words20, true},
        {QStringLiteral(" \n") + repeated(QStringLiteral("n"), 80) + QStringLiteral("\t "), words20, true},
        {repeated(QStringLiteral("n"), 81), words20, false},
        {repeated(family, 16), words20, true},  // 80 scalars
        {repeated(family, 16) + QStringLiteral("x"), words20, false},
        {QStringLiteral("Ann"), repeated(QStringLiteral("w"), 19), false},
        {QStringLiteral("Ann"), QStringLiteral("\n  ") + repeated(QStringLiteral("w"), 19) + QStringLiteral("  \n"), false},
        {QStringLiteral("Ann"), repeated(QStringLiteral("w"), 1200), true},
        {QStringLiteral("Ann"), repeated(QStringLiteral("w"), 1201), false},
        {QStringLiteral("Ann"), repeated(family, 4), true},  // 20 scalars, 4 characters
        {QStringLiteral("Ann"), repeated(family, 3) + QStringLiteral("abcd"), false},
    };
    // On a failure, the streamed sizes are UTF-16 lengths; they identify the case, not the counted
    // scalars.
    for (const Case& c : cases)
        EXPECT_EQ(reviewCanSend(c.name, c.text, QString()), c.canSend) << c.name.size() << " / " << c.text.size();
    // The family string is 8 UTF-16 units (three surrogate pairs and two joiners) but counts as 5
    // scalars.
    EXPECT_EQ(trimmedScalarCount(family), 5);
}

// The address is optional: empty or all-blank passes. A given address is trimmed and then needs a
// local part, an @ and a dotted domain that neither starts nor ends with a dot, with no inner
// space or tab. A second @ is not rejected.
TEST(ReviewForm, AddressRules)
{
    const QString name = QStringLiteral("Ann");
    const QString words = repeated(QStringLiteral("w"), 30);
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"    ", true},
        {"  ann@example.com \n", true},
        {"ann@example.com", true},
        {"@example.com", false},
        {"ann@examplecom", false},
        {"ann@.example.com", false},
        {"ann@example.com.", false},
        {"ann @example.com", false},
        {"ann@exa\tmple.com", false},
        {"annexample.com", false},
        {"ann@b@example.com", true},
    };
    // Each address is a UTF-8 literal; the name and text are valid, so only the address decides.
    for (const auto& [email, valid] : cases)
        EXPECT_EQ(reviewCanSend(name, words, QString::fromUtf8(email)), valid) << email;
}

// No caption appears while the trimmed count is within 20 to 1200. Outside that range, the caption
// names the missing bound, and its numbers are grouped by the locale passed in, so German uses "."
// where English uses ",".
TEST(ReviewForm, CountCaption)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(reviewCountCaption(QString(), english), QStringLiteral("0 of at least 20 characters"));
    // The two leading spaces are trimmed, so the count is 19, not 21.
    EXPECT_EQ(reviewCountCaption(QStringLiteral("  ") + repeated(QStringLiteral("w"), 19), english),
              QStringLiteral("19 of at least 20 characters"));
    EXPECT_EQ(reviewCountCaption(repeated(QStringLiteral("w"), 20), english), std::nullopt);
    EXPECT_EQ(reviewCountCaption(repeated(QStringLiteral("w"), 1200), english), std::nullopt);
    EXPECT_EQ(reviewCountCaption(repeated(QStringLiteral("w"), 1201), english),
              QStringLiteral("1,201 of at most 1,200 characters"));
    EXPECT_EQ(reviewCountCaption(repeated(QStringLiteral("w"), 1250), german),
              QStringLiteral("1.250 of at most 1.200 characters"));
}

// The prompt shows only after load(), with a first-use date recorded, neither dismissed nor sent,
// and at least 1,209,600 seconds (14 × 86,400) since first use; 1,209,599 is one second too early.
TEST(FeedbackModelTest, PromptCondition)
{
    const QDateTime first = QDateTime::fromString(QStringLiteral("2026-11-01T10:00:00Z"), Qt::ISODate);
    struct Case {
        const char* what;
        bool load;
        bool withDate;
        bool dismissed;
        bool sent;
        qint64 elapsed;
        bool shows;
    };
    const Case cases[] = {
        {"not loaded", false, true, false, false, 5'000'000, false},
        {"no first-use date", true, false, false, false, 5'000'000, false},
        {"dismissed", true, true, true, false, 5'000'000, false},
        {"sent", true, true, false, true, 5'000'000, false},
        {"one second early", true, true, false, false, 1'209'599, false},
        {"exactly 14 days", true, true, false, false, 1'209'600, true},
        {"long after", true, true, false, false, 9'000'000, true},
    };
    // A fresh world per case keeps one case's settings keys out of the next.
    for (const Case& c : cases) {
        FeedbackWorld world;
        if (c.withDate)
            FeedbackModel::recordFirstUse(*world.settings, first);
        if (c.dismissed)
            world.settings->setValue(kReviewPromptDismissedKey, true);
        if (c.sent)
            world.settings->setValue(kReviewSentKey, true);
        // The clock lambda captures the case by reference; that works because the model asks for
        // the time only within this iteration.
        world.model.setClock([&] { return first.addSecs(c.elapsed); });
        // The "not loaded" case shows the model reads first use, dismissal and sent state from
        // settings only in load().
        if (c.load)
            world.model.load();
        EXPECT_EQ(world.model.shouldShowReviewPrompt(), c.shows) << c.what;
    }
}

// recordFirstUse keeps the first date it wrote: the second call, 30 days later, leaves firstUsedAt
// at the original time.
TEST(FeedbackModelTest, FirstUseIsWrittenOnceAndNoThanksLastsAcrossRestarts)
{
    FeedbackWorld world;
    const QDateTime first = QDateTime::fromString(QStringLiteral("2026-11-01T10:00:00Z"), Qt::ISODate);
    FeedbackModel::recordFirstUse(*world.settings, first);
    FeedbackModel::recordFirstUse(*world.settings, first.addDays(30));
    // 20 days after first use is past the 14-day threshold, so the prompt shows.
    world.model.setClock([&] { return first.addDays(20); });
    world.model.load();
    EXPECT_EQ(world.model.firstUsedAt(), first);
    EXPECT_TRUE(world.model.shouldShowReviewPrompt());

    // The spy proves dismissal emits `changed` exactly once.
    QSignalSpy changed(&world.model, &FeedbackModel::changed);
    world.model.dismissReviewPrompt();
    EXPECT_FALSE(world.model.shouldShowReviewPrompt());
    EXPECT_EQ(changed.count(), 1);

    // A second model over the same settings stands for a restart: the dismissal comes back from
    // settings, and even 40 days on the prompt stays hidden.
    FeedbackModel restarted(*world.settings, world.log, ReviewClient(world.transport, kFeedbackEndpointURL));
    restarted.setClock([&] { return first.addDays(40); });
    restarted.load();
    EXPECT_TRUE(restarted.reviewPromptDismissed());
    EXPECT_FALSE(restarted.shouldShowReviewPrompt());
}

// The fake answers 200 with ok true, so the send succeeds and its callback runs before sendReview
// returns.
TEST(ReviewClientTest, SendsOnePostWithTheBodyInOrder)
{
    FeedbackWorld world;
    world.transport->next = reviewAnswer(200, R"({"ok":true,"received":3})");
    // The application version becomes the body's "version" field.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2"));
    // The outer optional records whether the callback ran; an inner nullopt means success.
    std::optional<std::optional<ReviewError>> outcome;
    // The name and text are trimmed before sending, and an all-blank address is left out of the
    // body.
    world.model.sendReview(QStringLiteral("  Ann \n"), QStringLiteral("\n Twenty characters at least. "), true,
                           QStringLiteral("   "), [&](const std::optional<ReviewError>& e) { outcome = e; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);
    ASSERT_EQ(world.transport->requests.size(), 1);
    const ReviewRequest& request = world.transport->requests.front();
    EXPECT_EQ(request.url, QUrl(QStringLiteral("https://www.plovan.com/review.php")));
    EXPECT_EQ(request.method, "POST");
    // A client built without a timeout sends 20000 ms; the network test passes 200 explicitly.
    EXPECT_EQ(request.timeoutMs, 20000);
    const QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"},
                                                       {"Accept", "application/json"}};
    EXPECT_EQ(request.headers, headers);

    // The first send creates an installation uid and stores it under kReviewUIDKey; it must parse
    // as a UUID.
    const QString uid = world.settings->value(kReviewUIDKey).toString();
    EXPECT_FALSE(QUuid::fromString(uid).isNull());
    // The body is compared byte for byte, so key order matters: name, text, quotable, uid,
    // version, platform. The platform string goes through QJsonDocument as a one-element array,
    // and mid(1).chopped(1) drops the brackets, so it gets the same escaping as the body.
    const QByteArray expected = "{\"name\":\"Ann\",\"text\":\"Twenty characters at least.\",\"quotable\":true,"
                                "\"uid\":\"" + uid.toUtf8() + "\",\"version\":\"1.4.2\",\"platform\":"
                                + QJsonDocument(QJsonArray{FeedbackModel::platformText()}).toJson(QJsonDocument::Compact).mid(1).chopped(1)
                                + "}";
    EXPECT_EQ(request.body, expected);
    // A non-empty platform text keeps the platform part of the body comparison meaningful.
    EXPECT_FALSE(FeedbackModel::platformText().isEmpty());

    // Accepted: recorded for good, logged once; the same installation sends the same uid again.
    EXPECT_TRUE(world.model.reviewSent());
    // Success writes kReviewSentKey and one "feedback" log entry.
    EXPECT_TRUE(world.settings->value(kReviewSentKey).toBool());
    ASSERT_EQ(world.log.entries().size(), 1);
    EXPECT_EQ(world.log.entries().front().message, QStringLiteral("Review sent"));
    EXPECT_EQ(world.log.entries().front().category, QStringLiteral("feedback"));
    // The second send has quotable false and a padded address. The address is trimmed and placed
    // between quotable and uid, and the stored uid is reused.
    world.model.sendReview(QStringLiteral("Ann"), QStringLiteral("Twenty characters at least."), false,
                           QStringLiteral(" ann@example.com "), [](const std::optional<ReviewError>&) {});
    // fromJson parses the recorded body back, so the fields can be checked without fixing their
    // order.
    const auto second = ReviewSubmission::fromJson(world.transport->requests.last().body);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->uid, uid);
    EXPECT_EQ(second->email, QStringLiteral("ann@example.com"));
    EXPECT_TRUE(world.transport->requests.last().body.contains("\"quotable\":false,\"email\":\"ann@example.com\",\"uid\""));
}

// Accepted means 2xx with a JSON boolean ok true and an integral "received" inside the 64-bit
// range; any other 2xx is a service error with code "unreadable". A body whose "error" is a known
// code gives its kind whatever the status. An unknown or differently cased code becomes a service
// error carrying that code. A non-string member beside the code, as in the "numeric member beside"
// case, or a body that is not JSON leaves the code empty. An empty response means no answer at
// all, which is a transport error.
TEST(ReviewClientTest, MapsEveryAnswer)
{
    using Kind = ReviewError::Kind;
    struct Case {
        const char* what;
        ReviewResponse response;
        ReviewClient::Result result;
    };
    // 9223372036854775808 is 2^63 and is refused. 9223372036854774784 is 2^63 − 1024, the largest
    // double below 2^63, and is accepted. -9.25e18 is below -2^63 and is refused.
    const Case cases[] = {
        {"accepted", reviewAnswer(200, R"({"ok":true,"received":3})"), ReviewReceipt{true, 3}},
        {"ok false", reviewAnswer(200, R"({"ok":false,"received":3})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"201 empty", reviewAnswer(201, ""), ReviewError::service(201, QStringLiteral("unreadable"))},
        {"no received", reviewAnswer(200, R"({"ok":true})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"received not integral", reviewAnswer(200, R"({"ok":true,"received":2.5})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"received past 2^63", reviewAnswer(200, R"({"ok":true,"received":9.25e18})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"received 2^63", reviewAnswer(200, R"({"ok":true,"received":9223372036854775808})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"received below -2^63", reviewAnswer(200, R"({"ok":true,"received":-9.25e18})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"received just below 2^63", reviewAnswer(200, R"({"ok":true,"received":9223372036854774784})"), ReviewReceipt{true, 9223372036854774784}},
        {"ok as text", reviewAnswer(200, R"({"ok":"true","received":1})"), ReviewError::service(200, QStringLiteral("unreadable"))},
        {"not json", reviewAnswer(204, "<html>"), ReviewError::service(204, QStringLiteral("unreadable"))},
        {"429 too soon", reviewAnswer(429, R"({"error":"too_soon"})"), ReviewError::of(Kind::tooSoon)},
        {"503 too soon", reviewAnswer(503, R"({"error":"too_soon"})"), ReviewError::of(Kind::tooSoon)},
        {"invalid name", reviewAnswer(400, R"({"error":"invalid_name"})"), ReviewError::of(Kind::invalidName)},
        {"invalid text", reviewAnswer(422, R"({"error":"invalid_text","detail":"short"})"), ReviewError::of(Kind::invalidText)},
        {"invalid email", reviewAnswer(400, R"({"error":"invalid_email"})"), ReviewError::of(Kind::invalidEmail)},
        {"code case differs", reviewAnswer(400, R"({"error":"Invalid_Name"})"), ReviewError::service(400, QStringLiteral("Invalid_Name"))},
        {"numeric member beside", reviewAnswer(400, R"({"error":"invalid_name","n":1})"), ReviewError::service(400, std::nullopt)},
        {"unknown code", reviewAnswer(400, R"({"error":"nope"})"), ReviewError::service(400, QStringLiteral("nope"))},
        {"html 500", reviewAnswer(500, "<html><body>oops</body></html>"), ReviewError::service(500, std::nullopt)},
        {"400 empty", reviewAnswer(400, ""), ReviewError::service(400, std::nullopt)},
        {"redirect", reviewAnswer(302, ""), ReviewError::service(302, std::nullopt)},
        {"no answer", ReviewResponse{}, ReviewError::of(Kind::transport)},
    };
    for (const Case& c : cases) {
        FeedbackWorld world;
        world.transport->next = c.response;
        std::optional<ReviewClient::Result> got;
        // An empty submission is enough here, because only the canned answer decides the result.
        ReviewClient(world.transport, kFeedbackEndpointURL).submit(ReviewSubmission{}, [&](const ReviewClient::Result& r) { got = r; });
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_TRUE(*got == c.result) << c.what;
    }
    // Equality: a service error is its status and code.
    EXPECT_FALSE(ReviewError::service(400, std::nullopt) == ReviewError::service(400, QStringLiteral("x")));
    EXPECT_FALSE(ReviewError::service(400, QStringLiteral("x")) == ReviewError::service(500, QStringLiteral("x")));
}

// The 400 answer with invalid_email maps to the address error and its user text.
TEST(FeedbackModelTest, AFailedSendRecordsNothing)
{
    FeedbackWorld world;
    world.transport->next = reviewAnswer(400, R"({"error":"invalid_email"})");
    std::optional<ReviewError> error;
    world.model.sendReview(QStringLiteral("Ann"), repeated(QStringLiteral("w"), 25), false, QStringLiteral("a@b.c"),
                           [&](const std::optional<ReviewError>& e) { error = e; });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), QStringLiteral("That does not look like an email address."));
    // A failed send sets no sent flag, writes no settings key and logs nothing, so the prompt
    // state is as before.
    EXPECT_FALSE(world.model.reviewSent());
    EXPECT_FALSE(world.settings->contains(kReviewSentKey));
    EXPECT_TRUE(world.log.entries().isEmpty());
}

// ---- the real transport against a loopback stub ----

namespace {

// A loopback HTTP server on a port chosen at start (start(0) returns it). Its handler reads the
// whole body first, then records method, path, content type and body under the mutex, and replies
// with `status` and `answer`. When `stall` is set, the handler waits on `released` until `release`
// is true, holding back the answer so a short client timeout fires. The server is declared after
// the fields its handler uses, and port after the server it comes from.
struct Stub {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    bool stall = false;
    int status = 429;
    std::string answer = R"({"error":"too_soon"})";
    std::string method, path, contentType, body;
    b2emu::HttpServer server{[this](const b2emu::HttpRequest& request, b2emu::BodyReader& reader, b2emu::HttpResponse& response) {
        // The body is collected before the lock is taken, so reading the request never happens
        // under the mutex.
        std::string received;
        reader.read([&](const char* data, size_t size) {
            received.append(data, size);
            return true;
        });
        std::unique_lock lock(mutex);
        method = request.method;
        path = request.target;
        contentType = request.header("Content-Type").value_or("");
        body = received;
        // The predicate form waits out spurious wakeups, and wait releases the mutex while
        // blocked.
        if (stall)
            released.wait(lock, [this] { return release; });
        response.status = status;
        response.setHeader("Content-Type", "application/json");
        response.body = answer;
    }};
    int port = server.start(0);

    // Setting `release` and notifying before stop lets a handler stalled in wait return before the
    // server stops.
    ~Stub()
    {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        server.stop();
    }
    // Loopback http, which allowsURL accepts.
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/review.php").arg(port)); }
};

// Spins the event loop up to 10 s until the callback has run. If it never runs, the EXPECT fails
// and the function returns a service error with status -1, which matches no result these tests
// expect.
ReviewClient::Result submitAndWait(const ReviewClient& client, const ReviewSubmission& submission)
{
    std::optional<ReviewClient::Result> got;
    client.submit(submission, [&](const ReviewClient::Result& r) { got = r; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 10000));
    return got.value_or(ReviewError::service(-1, std::nullopt));
}

} // namespace

// The default 429 too_soon reply arrives as an answer, not a transport failure. The server saw a
// POST to the path with a JSON content type, and the body it received parses back to the same
// submission.
TEST(NetworkReviewTransportTest, AStatusWithABodyIsAnAnswerAndAStallIsATransportFailure)
{
    Stub stub;
    auto transport = std::make_shared<NetworkReviewTransport>();
    ReviewSubmission submission{QStringLiteral("Ann"), QStringLiteral("Twenty characters at least."), false,
                                std::nullopt, QStringLiteral("u"), QStringLiteral("1"), QStringLiteral("p")};
    EXPECT_TRUE(submitAndWait(ReviewClient(transport, stub.url()), submission)
                == ReviewClient::Result(ReviewError::of(ReviewError::Kind::tooSoon)));
    {
        std::lock_guard lock(stub.mutex);
        EXPECT_EQ(stub.method, "POST");
        EXPECT_EQ(stub.path, "/review.php");
        EXPECT_EQ(stub.contentType, "application/json");
        EXPECT_EQ(ReviewSubmission::fromJson(QByteArray::fromStdString(stub.body)), submission);
        // Stall is set under the lock, so the next handler holds its answer; the client with a 200
        // ms timeout then reports a transport error. The Stub destructor releases the stalled
        // handler.
        stub.stall = true;
    }
    EXPECT_TRUE(submitAndWait(ReviewClient(transport, stub.url(), 200), submission)
                == ReviewClient::Result(ReviewError::of(ReviewError::Kind::transport)));
}

TEST(NetworkReviewTransportTest, SendsOnlyHttpsOrLoopbackHttp)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://www.plovan.com/review.php", true}, {"http://127.0.0.1:8080/review.php", true},
        {"http://localhost/review.php", true},       {"http://[::1]:9/review.php", true},
        {"http://www.plovan.com/review.php", false}, {"ftp://127.0.0.1/review.php", false},
        {"http://10.0.0.1/review.php", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(NetworkReviewTransport::allowsURL(QUrl(QString::fromUtf8(url))), allowed) << url;
    auto transport = std::make_shared<NetworkReviewTransport>();
    // Submitting to a refused URL ends with a transport error.
    EXPECT_TRUE(submitAndWait(ReviewClient(transport, QUrl(QStringLiteral("http://www.plovan.com/review.php"))), {})
                == ReviewClient::Result(ReviewError::of(ReviewError::Kind::transport)));
}

// With the real transport, a 200 ok answer leads the model to write kReviewSentKey.
TEST(NetworkReviewTransportTest, AReviewAcceptedByTheServiceIsRecorded)
{
    Stub stub;
    stub.status = 200;
    stub.answer = R"({"ok":true,"received":12})";
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, QString());
    FeedbackModel model(settings, log, ReviewClient(std::make_shared<NetworkReviewTransport>(), stub.url()));
    std::optional<std::optional<ReviewError>> outcome;
    model.sendReview(QStringLiteral("Ann"), QStringLiteral("Twenty characters at least."), false, QString(),
                     [&](const std::optional<ReviewError>& e) { outcome = e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_TRUE(settings.value(kReviewSentKey).toBool());
    std::lock_guard lock(stub.mutex);
    // An empty address leaves the "email" key out of the body entirely.
    EXPECT_FALSE(QByteArray::fromStdString(stub.body).contains("\"email\""));
}
