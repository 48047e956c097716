/*
 * Drives ReviewSheet and the ReviewPrompt card through real Qt widgets, using FakeReviewTransport
 * so each test decides when and how a send is answered. ReviewWorld ties one shell, one
 * FeedbackModel and one host window together. openSheet must run before any field is touched,
 * because it shows the window and waits until the sheet is exposed. The tests cover form
 * validation, the sheet's behaviour while a send is held open, and the card's timing, placement
 * and dismissal in the main window. Screenshots are saved at two points.
 */
#include "support/FeedbackTestSupport.h"
#include "support/ShellTestSupport.h"
#include "support/Shots.h"

#include "DetailRouter.h"
#include "FeedbackModel.h"
#include "HelpPages.h"
#include "Menus.h"
#include "ReviewSheet.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

const QString kWords = QStringLiteral("The storage pane found 40 GB of old versions.");

// Members are built in declaration order, so the model can use the shell's settings and log. The
// transport is a shared pointer, so the test can still reach it through world.transport after
// handing it to ReviewClient.
struct ReviewWorld {
    ShellWorld shell;
    std::shared_ptr<FakeReviewTransport> transport = std::make_shared<FakeReviewTransport>();
    FeedbackModel model{*shell.settings, *shell.log, ReviewClient(transport, kFeedbackEndpointURL)};
    QWidget window;

    ReviewSheet* openSheet()
    {
        window.resize(700, 500);
        window.show();
        ReviewSheet* sheet = ReviewSheet::present(model, &window);
        // Waiting for exposure means later visibility checks and key clicks act on a shown window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        return sheet;
    }
};

// Each table case calls this on the same sheet, so every case overwrites the previous case's
// values rather than starting from an empty form.
void fill(ReviewSheet* sheet, const QString& name, const QString& words, const QString& email)
{
    sheet->nameField()->setText(name);
    sheet->wordsField()->setPlainText(words);
    sheet->emailField()->setText(email);
}

} // namespace

TEST(ReviewSheetTest, SendIsEnabledOnlyForAValidForm)
{
    ReviewWorld world;
    ReviewSheet* sheet = world.openSheet();
    EXPECT_TRUE(world.model.showsReviewSheet());
    EXPECT_FALSE(sheet->sendButton()->isEnabled());
    // Before any typing, the caption counts zero characters against the 20-character floor.
    EXPECT_EQ(sheet->countCaption()->text(), QStringLiteral("0 of at least 20 characters"));
    struct Case {
        QString name, words, email;
        bool enabled;
        QString caption;
    };
    // Each row is a whole form. The caption is empty whenever the words reach 20 characters; the
    // Too short row has 9 characters and shows the count. A name of only spaces disables Send, and
    // so does an incomplete address. An address with surrounding spaces is still accepted, so
    // those spaces do not count against it.
    const Case cases[] = {
        {"Ann", kWords, "", true, ""},
        {"   ", kWords, "", false, ""},
        {"Ann", "Too short", "", false, "9 of at least 20 characters"},
        {"Ann", kWords, "ann@", false, ""},
        {"Ann", kWords, " ann@example.com ", true, ""},
    };
    for (const Case& c : cases) {
        fill(sheet, c.name, c.words, c.email);
        EXPECT_EQ(sheet->sendButton()->isEnabled(), c.enabled) << c.name.toStdString() << c.email.toStdString();
        // The caption is checked for visibility as well as text, because it is expected to be
        // hidden exactly when there is no count to show.
        EXPECT_EQ(sheet->countCaption()->isVisible(), !c.caption.isEmpty());
        EXPECT_EQ(sheet->countCaption()->text(), c.caption);
    }
    // One sheet at a time: asking again brings the same one forward.
    EXPECT_EQ(ReviewSheet::present(world.model, &world.window), sheet);
    // Not Now closes the sheet without writing the dismissed key, so the prompt's dismissal stays
    // unrecorded.
    sheet->notNowButton()->click();
    EXPECT_FALSE(world.model.showsReviewSheet());
    EXPECT_FALSE(world.shell.settings->contains(kReviewPromptDismissedKey));
}

TEST(ReviewSheetTest, WhileSendingItStaysOpenThenShowsTheErrorOrCloses)
{
    ReviewWorld world;
    // holdAnswer makes the transport park the reply callback in held instead of answering. The
    // sheet therefore stays in its sending state until the test invokes that callback.
    world.transport->holdAnswer = true;
    ReviewSheet* sheet = world.openSheet();
    fill(sheet, QStringLiteral("Ann"), kWords, QStringLiteral("ann@example.com"));
    sheet->quoteBox()->setChecked(true);
    sheet->sendButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(world.transport->held); }, 5000));
    EXPECT_TRUE(sheet->isSending());
    EXPECT_FALSE(sheet->sendButton()->isEnabled());
    EXPECT_FALSE(sheet->notNowButton()->isEnabled());
    // Neither Escape nor close() may dismiss the sheet mid-send, and the visibility check below
    // confirms that both were refused.
    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
    // The request carries the values read when Send was pressed.
    sheet->nameField()->setText(QStringLiteral("Changed"));
    // The request body was built when Send was pressed, so editing the name afterwards must not
    // change what was sent.
    const auto sent = ReviewSubmission::fromJson(world.transport->requests.front().body);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->name, QStringLiteral("Ann"));
    EXPECT_TRUE(sent->quotable);

    // std::exchange empties held before invoking it, so the next qWaitFor sees only a newly parked
    // callback. The 500 answer with an HTML body is expected to surface as the generic try-again
    // message, with the typed words kept.
    std::exchange(world.transport->held, {})(reviewAnswer(500, "<html>busy</html>"));
    EXPECT_FALSE(sheet->isSending());
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text(), QStringLiteral("Could not send your review. Please try again in a few minutes."));
    EXPECT_EQ(sheet->wordsField()->toPlainText(), kWords);
    EXPECT_TRUE(sheet->sendButton()->isEnabled());
    EXPECT_FALSE(world.model.reviewSent());
    saveShot(sheet, QStringLiteral("feedback-sheet-service-error.png"));

    // QPointer becomes null if the sheet is deleted after success, so the wait below accepts
    // either deletion or hiding.
    QPointer<ReviewSheet> watched(sheet);
    sheet->sendButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(world.transport->held); }, 5000));
    EXPECT_FALSE(sheet->errorLabel()->isVisible()); // cleared when the next send starts
    std::exchange(world.transport->held, {})(reviewAnswer(200, R"({"ok":true,"received":7})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watched || !watched->isVisible(); }, 5000));
    EXPECT_TRUE(world.model.reviewSent());
    EXPECT_FALSE(world.model.showsReviewSheet());
    EXPECT_TRUE(world.shell.settings->value(kReviewSentKey).toBool());
}

TEST(ReviewSheetTest, TheCardShowsAboveTheDetailFromTwoWeeksAndGoesForGood)
{
    ReviewWorld world;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Backdating first use by 14 days before load makes the card due as soon as the window shows
    // an account.
    FeedbackModel::recordFirstUse(*world.shell.settings, now.addDays(-14));
    world.model.load();
    AppServices services = world.shell.appServices();
    services.feedback = &world.model;
    MainWindow window(services);
    window.resize(1300, 800);
    RootView& root = *window.rootView();
    // Storing the account and showing the window inside waitForSwitch ensures the root view has
    // switched before the card is looked up.
    ASSERT_TRUE(waitForSwitch(root, [&] {
        world.shell.store(world.shell.emulator.createAccount(), QStringLiteral("Studio"));
        window.show();
    }));
    auto* card = window.findChild<ReviewPrompt*>();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->isVisible(); }, 5000));
    // A strip at the top of the detail column, over the pane.
    EXPECT_EQ(card->parentWidget(), root.detail()->parentWidget());
    EXPECT_LT(card->mapTo(&window, QPoint()).y(), root.detail()->mapTo(&window, QPoint()).y());
    saveShot(&window, QStringLiteral("main-window-review-prompt.png"));

    card->writeButton()->click();
    EXPECT_TRUE(world.model.showsReviewSheet());
    auto* sheet = window.findChild<ReviewSheet*>();
    ASSERT_NE(sheet, nullptr);
    sheet->notNowButton()->click();
    EXPECT_TRUE(card->isVisible()); // closing the sheet is not "No Thanks"

    card->noThanksButton()->click();
    EXPECT_FALSE(card->isVisible());
    EXPECT_TRUE(world.shell.settings->value(kReviewPromptDismissedKey).toBool());

    // Help › Send Feedback… still opens the sheet.
    window.menus()->rebuildNow();
    QAction* feedback = window.menus()->helpMenu()->findChild<QAction*>(QStringLiteral("help.sendFeedback"));
    ASSERT_NE(feedback, nullptr);
    feedback->trigger();
    EXPECT_TRUE(world.model.showsReviewSheet());
    ReviewSheet* again = nullptr;
    // Earlier sheets may remain as hidden children of the window, so only a visible one is taken.
    // It is expected to be a new object, not the sheet closed with Not Now.
    for (ReviewSheet* open : window.findChildren<ReviewSheet*>())
        if (open->isVisible())
            again = open;
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, sheet);
    again->reject();
}
