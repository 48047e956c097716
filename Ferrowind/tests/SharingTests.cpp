/*
 * Tests of share-link creation against the shared browser test world's emulator. share() runs
 * Sharing::makeShareLinks on a background task as the browser does: links go to the clipboard on
 * success, and a failure is reported into the browser model. Each test seeds files and counts
 * emulator requests before and after. It then checks the links, the clipboard, the model error and
 * the last log entry. SetUp clears injected faults and puts known text on the clipboard, so a
 * clipboard left untouched can be told apart.
 */
#include "Sharing.h"

#include "support/BrowserTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <gtest/gtest.h>

using nuvelo::B2FileVersion;

namespace {

// Folder entries get no fileID; every other action gets "id-" plus the name, so named("y", "hide")
// has fileID "id-y".
B2FileVersion named(const std::string& name, const std::string& action = "upload")
{
    B2FileVersion version;
    version.fileName = name;
    version.action = nuvelo::B2FileAction{action};
    if (action != "folder")
        version.fileID = "id-" + name;
    return version;
}

class ShareLinks : public ::testing::Test {
protected:
    // A process-wide world, so emulator state carries across tests; counts are therefore taken
    // relative to a value read at the start of each test.
    BrowserWorld& world = BrowserWorld::shared();
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ActivityLog log{settings, QString()};
    BrowserModel model{&log};
    QObject owner;
    // Declared after owner, whose address it takes.
    BackgroundTask task{&owner};
    std::shared_ptr<B2Session> session = world.masterSession();

    void SetUp() override
    {
        world.emulator.clearFaults();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }

    // Runs the share action as the browser does: links to the clipboard, or the failure into the model.
    TaskOutcome<QStringList> share(const QList<B2FileVersion>& files, const nuvelo::B2Bucket& bucket, ShareExpiry expiry)
    {
        TaskOutcome<QStringList> result;
        bool done = false;
        // The callback captures locals by reference; share() does not return until done is set, so
        // they are still alive when it runs.
        Sharing::makeShareLinks(task, files, bucket, session, expiry, &log, [&](TaskOutcome<QStringList>& outcome) {
            result = outcome;
            if (outcome.ok())
                Sharing::copyLinksToPasteboard(*outcome.value);
            else
                model.reportShareFailure(outcome.error);
            done = true;
        });
        EXPECT_TRUE(keysWaitUntil([&] { return done; }));
        return result;
    }

    QByteArray fetch(const QString& link)
    {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(link))));
        EXPECT_TRUE(keysWaitUntil([&] { return reply->isFinished(); }));
        // Any network error becomes "refused", so a denied download compares against one fixed
        // value.
        return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray("refused");
    }
};

} // namespace

TEST(ShareExpiries, LabelsSecondsAndRawValues)
{
    QStringList labels;
    for (ShareExpiry expiry : Sharing::allExpiries()) {
        labels << Sharing::label(expiry) + "=" + QString::number(Sharing::seconds(expiry));
        EXPECT_EQ(Sharing::expiryFromRaw(Sharing::rawValue(expiry)), expiry);
    }
    // Seconds follow from each label, for example 7 days is 7 × 86400 = 604800; an unknown raw
    // value such as "month" yields no expiry.
    EXPECT_EQ(labels, (QStringList{"1 hour=3600", "24 hours=86400", "7 days=604800"}));
    EXPECT_FALSE(Sharing::expiryFromRaw(QStringLiteral("month")));
}

TEST_F(ShareLinks, PrivateLinksWorkThroughTheLinkAlone)
{
    const auto bucket = world.bucket();
    world.emulator.putFile(bucket.bucketID, "photos/cat 1.jpg", "meow");
    world.emulator.putFile(bucket.bucketID, "photos/dog.jpg", "woof");
    const int authorizations = world.emulator.requestCount("b2_get_download_authorization");
    // Of the four versions only the two uploads get links; the folder and the hide marker are
    // skipped, so two authorization requests are made, one per link.
    const auto links = share({named("photos/cat 1.jpg"), named("photos/", "folder"), named("photos/dog.jpg"),
                              named("photos/old.jpg", "hide")},
                             bucket, ShareExpiry::week);
    ASSERT_TRUE(links.ok());
    ASSERT_EQ(links.value->size(), 2);
    EXPECT_EQ(world.emulator.requestCount("b2_get_download_authorization"), authorizations + 2);
    // The space in the name is percent-encoded as %20, and the token travels in the Authorization
    // query parameter.
    EXPECT_TRUE(links.value->at(0).contains(QStringLiteral("/file/") + QString::fromStdString(bucket.bucketName)
                                            + QStringLiteral("/photos/cat%201.jpg?Authorization=")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), links.value->join('\n'));
    EXPECT_EQ(fetch(links.value->at(0)), QByteArray("meow"));
    EXPECT_EQ(fetch(links.value->at(1)), QByteArray("woof"));
    // section('?', 0, 0) strips the query, leaving the bare path that a private bucket refuses.
    EXPECT_EQ(fetch(links.value->at(0).section('?', 0, 0)), QByteArray("refused")); // private without the token
    const LogEntry& entry = log.entries().back();
    EXPECT_EQ(entry.message, QStringLiteral("2 share links copied"));
    EXPECT_EQ(entry.category, QStringLiteral("share"));
    EXPECT_EQ(entry.detail, QStringLiteral("Expires in 7 days. Anyone with the link can download until then, without a key."));
}

TEST_F(ShareLinks, APublicBucketGetsBareLinksWithoutAuthorization)
{
    const auto bucket = world.bucket("allPublic");
    world.emulator.putFile(bucket.bucketID, "pic.png", "png");
    const int authorizations = world.emulator.requestCount("b2_get_download_authorization");
    const auto links = share({named("pic.png")}, bucket, ShareExpiry::day);
    ASSERT_TRUE(links.ok());
    // A public bucket needs no download authorization, so the request count does not move and the
    // link has no query.
    EXPECT_EQ(world.emulator.requestCount("b2_get_download_authorization"), authorizations);
    ASSERT_EQ(links.value->size(), 1);
    EXPECT_FALSE(links.value->front().contains('?'));
    EXPECT_EQ(fetch(links.value->front()), QByteArray("png"));
    // With a single link, the log message names the file instead of giving a count.
    EXPECT_EQ(log.entries().back().message, QStringLiteral("Share link copied for pic.png"));
    EXPECT_EQ(log.entries().back().detail, QString::fromStdString(bucket.bucketName)
                                               + " is public, so the link needs no authorization and lasts as long as "
                                                 "the bucket stays public");
}

TEST_F(ShareLinks, AFailureAtTheSecondFileCopiesNothingAndIsShown)
{
    const auto bucket = world.bucket();
    // The first authorization call is delayed and the second refused, so one link was already made
    // when the failure arrives.
    world.emulator.injectFault("b2_get_download_authorization", browserDelay(1));
    world.emulator.injectFault("b2_get_download_authorization", browserRefusal());
    const auto entries = log.entries().size();
    const auto links = share({named("a"), named("b"), named("c")}, bucket, ShareExpiry::hour);
    EXPECT_FALSE(links.ok());
    // Nothing reaches the clipboard, not even the link made before the failure.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->contains("refused"));
    ASSERT_EQ(log.entries().size(), entries + 1);
    EXPECT_EQ(log.entries().back().message, QStringLiteral("Could not create a share link"));
    EXPECT_EQ(log.entries().back().level, nuvelo::B2LogLevel::error);
    EXPECT_EQ(log.entries().back().detail, model.error());
}

TEST_F(ShareLinks, OnlyFoldersAndHideMarkersSendAndLogNothing)
{
    const auto bucket = world.bucket();
    // "*" counts every emulator request, so the check shows that nothing at all was sent.
    const int before = world.emulator.requestCount("*");
    const auto entries = log.entries().size();
    const auto links = share({named("x/", "folder"), named("y", "hide")}, bucket, ShareExpiry::hour);
    ASSERT_TRUE(links.ok());
    EXPECT_TRUE(links.value->isEmpty());
    EXPECT_EQ(world.emulator.requestCount("*"), before);
    EXPECT_EQ(log.entries().size(), entries);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}
