/*
 * Widget tests for the key sheets: the new-key form, the sheet that shows a freshly created key,
 * the key details view and the sheet that removes keys marked shared in the secret store. Most
 * fixtures build a KeysEmulatorWorld and an in-memory secret store. Its failStore and failRemove
 * fields inject failures, and its onCall hook can hold a worker call. Asynchronous work is awaited
 * with keysWaitUntil, and queued events are run with keysDrainEvents. The last test uses the real
 * libsecret Secret Service through an isolating wrapper and is skipped when no Secret Service is
 * reachable.
 */
#include "AppContext.h"
#include "CreatedKeyView.h"
#include "KeyDetailsView.h"
#include "KeyStore.h"
#include "Keychain.h"
#include "KeysModel.h"
#include "NewKeyView.h"
#include "RemoveSharedKeysSheet.h"
#include "ConfirmedWork.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysEmulatorWorld.h"
#include "support/KeysIsolatedSecretStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string_view>
#include <vector>

namespace {

using nuvelo::B2ApplicationKey;
using nuvelo::B2Capability;

// Turns emulator IDs and names from std::string into QString.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Builds B2Bucket values from (ID, name) pairs in the given order; every other field keeps its
// default.
std::vector<nuvelo::B2Bucket> bucketsNamed(std::initializer_list<std::pair<const char*, const char*>> list)
{
    std::vector<nuvelo::B2Bucket> buckets;
    for (const auto& [id, name] : list) {
        nuvelo::B2Bucket bucket;
        bucket.bucketID = id;
        bucket.bucketName = name;
        buckets.push_back(bucket);
    }
    return buckets;
}

// Turns a set into its sorted raw names, so comparisons do not depend on the set's iteration order
// and failures print readably.
QStringList sortedNames(const CapabilitySet& set)
{
    QStringList names;
    for (const auto& c : set)
        names << q(c.rawValue());
    names.sort();
    return names;
}

} // namespace

// ---- New key form ----

struct NewKeyFormTest : ::testing::Test {
    KeysEmulatorWorld world;
    // The model logs to the world's log, so `world` must be built before it, as the declaration
    // order ensures.
    KeysModel model{*world.log};
};

TEST_F(NewKeyFormTest, PresetsTicksAndBucketsDecideWhatIsSent)
{
    const auto all = B2Capability::all();
    // What full control sends once a bucket is chosen: every capability except those a
    // bucket-limited key cannot hold.
    CapabilitySet fullLessKeys = all;
    for (const auto& c : B2Capability::notForBucketKeys())
        fullLessKeys.erase(c);
    // `sent` is what the request carries, `note` says whether the bucket restriction note is
    // shown, and `noteSummary` is the short summary quoted in it.
    struct Case {
        const char* what;
        KeyPreset preset;
        std::vector<B2Capability> ticks;
        QStringList buckets;
        CapabilitySet sent;
        bool canCreate;
        bool note;
        QString noteSummary;
    };
    // With a bucket chosen, a custom key holding only listKeys has nothing left to send, so it
    // cannot be created and its note reads "No file access". The read-only and read-write presets
    // lose nothing to a bucket, so they show no note.
    const Case cases[] = {
        {"custom, nothing ticked", KeyPreset::custom, {}, {}, {}, false, false, ""},
        {"custom, read CORS rules", KeyPreset::custom, {B2Capability::readBucketCors}, {}, {B2Capability::readBucketCors},
         true, false, ""},
        {"custom, only list keys, a bucket", KeyPreset::custom, {B2Capability::listKeys}, {"b1"}, {}, false, true,
         "No file access"},
        {"full control, a bucket", KeyPreset::fullControl, {}, {"b1"}, fullLessKeys, true, true,
         "read, write, delete, share, manage buckets"},
        {"read only, buckets", KeyPreset::readOnly, {}, {"b1", "b2"}, capabilities(KeyPreset::readOnly), true, false, ""},
        {"read and write, a bucket", KeyPreset::readWrite, {}, {"b1"}, capabilities(KeyPreset::readWrite), true, false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new form for each case keeps ticks and bucket choices from one case out of the next.
        NewKeyView form(model, bucketsNamed({{"b1", "photos"}, {"b2", "website"}}));
        form.setName("laptop");
        form.setPreset(c.preset);
        for (const auto& tick : c.ticks)
            form.setCustom(tick, true);
        for (const QString& id : c.buckets)
            form.setBucketChosen(id, true);
        EXPECT_EQ(sortedNames(form.request().capabilities), sortedNames(c.sent));
        EXPECT_EQ(form.canCreate(), c.canCreate);
        EXPECT_EQ(form.createButton()->isEnabled(), c.canCreate);
        EXPECT_EQ(form.restrictionNoteShown(), c.note);
        // The note quotes the short summary of what is left after the bucket restriction.
        if (c.note) {
            EXPECT_EQ(form.restrictionNoteText(),
                      "A key limited to particular buckets cannot manage keys or delete a bucket, so those are left out. "
                      "It will get "
                          + c.noteSummary + ".");
        }
        // The only custom case with a bucket is the one that ticked listKeys, so its box must
        // still show as ticked.
        if (c.preset == KeyPreset::custom && !c.buckets.isEmpty()) {
            // Ruled out by the bucket: disabled, but still showing its tick.
            QCheckBox* box = form.customCheckbox(B2Capability::listKeys);
            EXPECT_FALSE(box->isEnabled());
            EXPECT_TRUE(box->isChecked());
        }
    }
}

TEST_F(NewKeyFormTest, NameLifetimePrefixAndBucketOrderAreSentAsTheFormSays)
{
    NewKeyView form(model, bucketsNamed({{"zz", "last"}, {"aa", "first"}, {"mm", "middle"}}));
    // A name made only of whitespace counts as empty, so the key cannot be created.
    form.setName("  \n ");
    EXPECT_FALSE(form.canCreate());
    // The name is trimmed when sent: the request carries "backup-laptop".
    form.setName("  backup-laptop\n");
    EXPECT_TRUE(form.canCreate());

    // Custom ticks survive a trip to another preset, and are not sent meanwhile.
    form.setPreset(KeyPreset::custom);
    form.setCustom(B2Capability::writeFiles, true);
    form.setPreset(KeyPreset::readOnly);
    EXPECT_FALSE(form.request().capabilities.contains(B2Capability::writeFiles));
    form.setPreset(KeyPreset::custom);
    EXPECT_EQ(sortedNames(form.request().capabilities), QStringList{"writeFiles"});

    // The buckets are chosen as zz, aa, mm, but the request sends them as aa, mm, zz.
    for (const char* id : {"zz", "aa", "mm"})
        form.setBucketChosen(id, true);
    struct Case {
        QString prefix;
        NewKeyView::Lifetime lifetime;
        std::optional<QString> sentPrefix;
        std::optional<qint64> sentDuration;
    };
    // The prefix is not trimmed: " " is sent as it is, and only an empty prefix is left out.
    // Lifetimes: never sends no duration, quarter sends 90 × 86400 = 7776000 seconds, and day
    // sends 86400.
    const Case cases[] = {
        {"backups", NewKeyView::Lifetime::never, QString("backups"), std::nullopt},
        {" ", NewKeyView::Lifetime::quarter, QString(" "), 7776000},
        {"", NewKeyView::Lifetime::day, std::nullopt, 86400},
    };
    for (const Case& c : cases) {
        form.setPrefix(c.prefix);
        form.setLifetime(c.lifetime);
        const NewKeyView::Request r = form.request();
        EXPECT_EQ(r.name, "backup-laptop");
        EXPECT_EQ(r.bucketIDs, (QStringList{"aa", "mm", "zz"}));
        EXPECT_EQ(r.namePrefix, c.sentPrefix);
        EXPECT_EQ(r.validDurationInSeconds, c.sentDuration);
    }
}

TEST_F(NewKeyFormTest, TheBucketChooserLabelAndWarningsFollowTheChoice)
{
    NewKeyView form(model, bucketsNamed({{"b1", "photos"}, {"b2", "website"}}));
    form.show();
    EXPECT_TRUE(form.bucketIDs().isEmpty()); // several buckets: nothing chosen at first
    // Every label the chooser can show: all buckets, each bucket's name, and a count for the
    // account's total.
    EXPECT_EQ(form.bucketLabelCandidates(), (QStringList{"All buckets", "photos", "website", "2 buckets"}));
    EXPECT_EQ(form.bucketChooserLabel(), "All buckets");
    EXPECT_EQ(form.reachWarning(), "Reaches every bucket, including ones made later. Choose a bucket to limit it.");

    form.openBucketChooser();
    ASSERT_NE(form.bucketPopover(), nullptr);
    auto* allButton = form.bucketPopover()->findChild<QPushButton*>("allBuckets");
    // Nothing is chosen yet, so the form already reaches every bucket and the all-buckets button
    // has nothing to do.
    EXPECT_FALSE(allButton->isEnabled());
    form.bucketPopover()->findChild<QCheckBox*>("bucket.b1")->click();
    EXPECT_EQ(form.bucketChooserLabel(), "photos");
    EXPECT_EQ(form.reachWarning(), "");
    form.bucketPopover()->findChild<QCheckBox*>("bucket.b2")->click();
    EXPECT_EQ(form.bucketChooserLabel(), "2 buckets");
    EXPECT_EQ(form.reachWarning(), "Only software on Backblaze's version 4 API can use a key that names several "
                                   "buckets. Most B2 tools cannot.");
    EXPECT_TRUE(allButton->isEnabled());
    // Choosing all buckets clears the choice, so the label goes back to "All buckets".
    allButton->click();
    EXPECT_EQ(form.bucketChooserLabel(), "All buckets");
    EXPECT_TRUE(form.bucketPopover()->isVisible()); // the popover stays open

    // An ID missing from the bucket list has no name to show, so the label falls back to a count.
    form.setBucketChosen("gone", true);
    EXPECT_EQ(form.bucketChooserLabel(), "1 bucket");

    // One bucket in the account: chosen as the form comes up.
    NewKeyView single(model, bucketsNamed({{"only", "only-bucket"}}));
    single.show();
    EXPECT_EQ(single.bucketIDs(), QSet<QString>{"only"});
    EXPECT_EQ(single.bucketChooserLabel(), "only-bucket");
}

TEST_F(NewKeyFormTest, SeveralBucketsAskFirstAndCancelKeepsTheForm)
{
    const auto master = world.emulator().createAccount();
    // createBucket's result serves as the bucket ID that the form sends.
    const auto b1 = world.emulator().createBucket(master.accountID, "one-" + master.accountID);
    const auto b2 = world.emulator().createBucket(master.accountID, "two-" + master.accountID);
    bool loaded = false;
    model.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    // The form gets no bucket list, yet the IDs chosen below are still sent with the request.
    NewKeyView form(model, {});
    form.show();
    form.setName("wide");
    form.setBucketChosen(q(b1), true);
    form.setBucketChosen(q(b2), true);
    // With two buckets chosen, pressing Create asks for confirmation instead of creating the key.
    form.pressCreate();
    QMessageBox* confirm = form.multiBucketConfirmation();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "This key will only work with software on Backblaze's version 4 API");
    EXPECT_EQ(confirm->informativeText(), "Most B2 tools will refuse this key with an error that does not say why. A key "
                                          "over one bucket works everywhere. A key's reach cannot be changed later.");
    for (QAbstractButton* button : confirm->buttons())
        if (button->text() == "Cancel")
            button->click();
    // Running queued events lets any create call that had wrongly started show up in the model
    // before the checks.
    keysDrainEvents();
    EXPECT_FALSE(model.created());
    EXPECT_EQ(form.bucketIDs().size(), 2);
    EXPECT_TRUE(form.isVisible());

    form.pressCreate();
    confirm = form.multiBucketConfirmation();
    ASSERT_NE(confirm, nullptr);
    for (QAbstractButton* button : confirm->buttons())
        if (button->text() == "Create Anyway")
            button->click();
    // The model must both hold the created key and have stopped working before the form's reaction
    // is checked.
    ASSERT_TRUE(keysWaitUntil([&] { return model.created().has_value() && !model.isWorking(); }));
    EXPECT_EQ(model.created()->key.bucketIDs.size(), 2u);
    keysDrainEvents();
    EXPECT_FALSE(form.isVisible()); // closed itself: no error
}

TEST_F(NewKeyFormTest, AFailedCreateKeepsTheFormOpenWithTheError)
{
    const auto master = world.emulator().createAccount();
    bool loaded = false;
    model.load(world.session(master), [&] { loaded = true; });
    ASSERT_TRUE(keysWaitUntil([&] { return loaded; }));
    NewKeyView form(model, {});
    form.show();
    form.setName("refused");
    // Only b2_create_key fails, with HTTP 400 and the message the error text must contain.
    world.emulator().injectFault("b2_create_key", keysFault(400, "bad_request", "name taken"));
    form.pressCreate();
    ASSERT_TRUE(keysWaitUntil([&] { return model.error().has_value() && !model.isWorking(); }));
    keysDrainEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.errorText().contains("name taken"));
    EXPECT_TRUE(form.createButton()->isEnabled());
}

// ---- Created key sheet ----

struct CreatedKeyTest : ::testing::Test {
    KeysEmulatorWorld world;
    InMemorySecretStore secrets;
    // The keychain sits on the in-memory secrets and the store on the keychain, so the tests can
    // read what was stored from `secrets.entries`.
    Keychain keychain{secrets, *world.settings, world.log.get()};
    KeyStore store{keychain, *world.settings, *world.log, world.services};

    // Builds a created key where only the name, ID and secret are set.
    nuvelo::B2CreatedApplicationKey created(const std::string& name, const std::string& id, const std::string& secret)
    {
        nuvelo::B2CreatedApplicationKey key;
        key.applicationKey = secret;
        key.key.keyName = name;
        key.key.applicationKeyID = id;
        return key;
    }
};

TEST_F(CreatedKeyTest, DoneWaitsForTheSecretToBeCopiedOrItsSafekeepingConfirmed)
{
    int dismissed = 0;
    // A null store leaves "add to Ferrowind" ticked but disabled. The callback counts how often
    // the sheet is dismissed.
    CreatedKeyView sheet(created("laptop", "0045key", "K005secret"), nullptr, [&] { ++dismissed; });
    sheet.show();
    EXPECT_FALSE(sheet.doneButton()->isEnabled());
    EXPECT_TRUE(sheet.addToFerrowind()->isChecked());
    EXPECT_FALSE(sheet.addToFerrowind()->isEnabled()); // no store

    // Copying the name or the key ID does not enable Done: only copying the secret or ticking the
    // acknowledgement does.
    sheet.copyValue("laptop", false);
    sheet.copyValue("0045key", false);
    EXPECT_EQ(QApplication::clipboard()->text(), "0045key");
    EXPECT_FALSE(sheet.doneButton()->isEnabled());
    sheet.acknowledgement()->setChecked(true);
    EXPECT_TRUE(sheet.doneButton()->isEnabled());
    sheet.acknowledgement()->setChecked(false);
    EXPECT_FALSE(sheet.doneButton()->isEnabled());

    // The second argument marks the copy as a secret, which sets the x-kde-passwordManagerHint
    // clipboard format to "secret".
    sheet.copyValue("K005secret", true);
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
    EXPECT_TRUE(sheet.doneButton()->isEnabled());
    sheet.acknowledgement()->setChecked(true);
    sheet.acknowledgement()->setChecked(false);
    EXPECT_TRUE(sheet.doneButton()->isEnabled()); // copying counts for good

    // The copy-all text puts one "field: value" line for each of keyName, keyID and
    // applicationKey.
    EXPECT_EQ(sheet.allText(), "keyName: laptop\nkeyID: 0045key\napplicationKey: K005secret");

    // Escape and closing do nothing; Done closes without storing (no store).
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(dismissed, 0);
    keysDrainEvents();
    EXPECT_EQ(QApplication::clipboard()->text(), "K005secret"); // the copied secret stays
    sheet.doneButton()->click();
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(sheet.isVisible());
}

// B2 shows a created key's secret once: what the user copied stays on the clipboard after the sheet has gone,
// kept out of clipboard histories, until the user copies something else.
TEST_F(CreatedKeyTest, TheCopiedSecretStaysOnTheClipboardAfterTheSheetHasGone)
{
    // Each case copies the values one way, closes the sheet with Done and then checks the
    // clipboard after the sheet is gone.
    QClipboard* clipboard = QApplication::clipboard();
    struct Case {
        const char* what;
        std::function<void(CreatedKeyView&)> copy;
        QString copied;
    };
    const std::vector<Case> cases = {
        {"the secret alone", [](CreatedKeyView& sheet) { sheet.copyValue("K005secret", true); }, "K005secret"},
        {"every value", [](CreatedKeyView& sheet) { sheet.copyAll(); },
         "keyName: laptop\nkeyID: 0045key\napplicationKey: K005secret"},
    };
    for (const Case& c : cases) {
        int dismissed = 0;
        {
            CreatedKeyView sheet(created("laptop", "0045key", "K005secret"), &store, [&] { ++dismissed; });
            sheet.show();
            // With adding turned off, the store is not written, which the store check at the end
            // of the loop relies on.
            sheet.addToFerrowind()->setChecked(false);
            c.copy(sheet);
            sheet.doneButton()->click();
            ASSERT_TRUE(keysWaitUntil([&] { return dismissed == 1; })) << c.what;
        }
        keysDrainEvents();
        EXPECT_EQ(clipboard->text(), c.copied) << c.what;
        // Both ways of copying mark the clipboard with the secret hint, copyAll included.
        EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret")) << c.what;
        EXPECT_TRUE(store.keys().empty()) << c.what; // not added: the clipboard is the only copy
    }

    // What the user copies next replaces it, as any copy would.
    clipboard->setText(QStringLiteral("a note of the user's own"));
    keysDrainEvents();
    EXPECT_EQ(clipboard->text(), "a note of the user's own");
}

TEST_F(CreatedKeyTest, AFailedStoreStaysOpenAndDoneTriesAgain)
{
    const auto master = world.emulator().createAccount();
    const auto key = world.emulator().createKey(master.accountID, {"listFiles"});
    int dismissed = 0;
    CreatedKeyView sheet(created("fresh", key.keyID, key.applicationKey), &store, [&] { ++dismissed; });
    sheet.show();
    sheet.acknowledgement()->setChecked(true);
    // Every store call on the in-memory secrets now fails with this status, until failStore is
    // reset.
    secrets.failStore = -25293;
    sheet.doneButton()->click();
    EXPECT_FALSE(sheet.doneButton()->isEnabled()); // while it is stored
    ASSERT_TRUE(keysWaitUntil([&] { return !sheet.isAdding(); }));
    ASSERT_TRUE(sheet.addError());
    // The error keeps a fixed beginning and end around the secret store's own message.
    EXPECT_TRUE(sheet.addError()->startsWith("Could not store the key: "));
    EXPECT_TRUE(sheet.addError()->endsWith(" Copy it before closing this."));
    EXPECT_TRUE(sheet.doneButton()->isEnabled());
    EXPECT_EQ(dismissed, 0);

    // Once the failure is cleared, the same Done button retries and succeeds.
    secrets.failStore.reset();
    sheet.doneButton()->click();
    ASSERT_TRUE(keysWaitUntil([&] { return dismissed == 1; }));
    EXPECT_FALSE(sheet.addError());
    EXPECT_EQ(store.keys().size(), 1);
    EXPECT_EQ(store.keys().front().label, "fresh");
    // Storing the created key does not connect a session with it.
    EXPECT_EQ(store.session(), nullptr);
}

// ---- Key details ----

TEST(KeyDetails, EachKindOfKeyShowsWhatIsKnownOfIt)
{
    // A fixed clock, passed to each view, keeps relative times from changing between runs.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const auto buckets = bucketsNamed({{"b1", "photos"}});
    B2ApplicationKey key;
    key.applicationKeyID = "0045key";
    key.keyName = "laptop";
    key.accountID = "acct";
    struct Case {
        const char* what;
        std::function<void(KeyDetailsView::Inputs&)> set;
        QString title;
        std::map<QString, QString> rows; // an empty value: the row is absent
        bool changeNote;
    };
    // Used where the key was described by the sign-in and the key has no permission to list keys,
    // so its name and expiry cannot be read.
    const QString notShown = "Not shown to this key. Reading it from Backblaze needs permission to list keys.";
    // The title falls back to the Backblaze key name wherever no label is stored. A label equal to
    // the name, or the label "Unnamed key", leaves the "Shown here as" row out or reports the key
    // as not named. A key that is not stored gets the default secret, bucket and file-name rows.
    const Case cases[] = {
        {"master with a label",
         [](auto& in) {
             // The master key is the only case where the change note is hidden. Its keyName row
             // explains that the name shown is the user's own.
             in.isMaster = true;
             in.isStored = true;
             in.storedLabel = "Studio";
             in.useBackblazeName = [] {};
         },
         "Studio",
         {{"keyName", "This is the account's Master Application Key. Backblaze does not name it, so the name here is your "
                      "own."},
          {"Shown here as", "Studio"},
          {"Expires", "Never"}},
         false},
        {"described by the sign-in",
         [](auto& in) {
             // Here the sign-in described the key, so its name and expiry rows read notShown;
             // without a stored label, as in the next case, the "Shown here as" row is left out.
             in.describedBySignIn = true;
             in.isStored = true;
             in.storedLabel = "Reviewer";
         },
         "Reviewer", {{"keyName", notShown}, {"Expires", notShown}, {"Shown here as", "Reviewer"}}, true},
        {"sign-in without a label", [](auto& in) { in.describedBySignIn = true; }, "laptop", {{"Shown here as", ""}}, true},
        {"label equals the name",
         [](auto& in) {
             in.isStored = true;
             in.storedLabel = "laptop";
             in.useBackblazeName = [] {};
         },
         "laptop", {{"Shown here as", ""}, {"Secret", "Held in the secret store, so this key can be used to sign in"}},
         true},
        {"unnamed in Ferrowind",
         [](auto& in) {
             in.isStored = true;
             in.storedLabel = "Unnamed key";
         },
         "laptop", {{"Shown here as", "Not named in Ferrowind"}}, true},
        {"not stored", [](auto&) {}, "laptop",
         {{"Secret", "Not held by Ferrowind. Add it with its applicationKey to use it"}, {"Shown here as", ""},
          {"Buckets", "Every bucket in the account, including any created later"}, {"File names", "Any name"}},
         true},
        {"one listed bucket and a gone one, a prefix",
         [](auto& in) {
             // "gone" is not in the bucket list, so it is shown by its ID. Naming two buckets adds
             // the version 4 API warning.
             in.key.bucketIDs = {"b1", "gone"};
             in.key.namePrefix = "logs/";
         },
         "laptop",
         {{"Buckets", "photos\ngone\nOnly software on B2's version 4 API can use this key, and most existing B2 tools are "
                      "older than that. They refuse it outright. A key over one bucket has no such limit."},
          {"File names", QStringLiteral("Only names starting with \u201Clogs/\u201D")}},
         true},
        {"one bucket, empty prefix",
         [](auto& in) {
             in.key.bucketIDs = {"b1"};
             // An empty prefix reads "Any name", the same as having no prefix.
             in.key.namePrefix = "";
         },
         "laptop", {{"Buckets", "photos"}, {"File names", "Any name"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDetailsView::Inputs in;
        in.key = key;
        in.buckets = buckets;
        c.set(in);
        // The third argument gives the view its current time; every case uses the same fixed
        // `now`.
        KeyDetailsView view(in, nullptr, [now] { return now; });
        EXPECT_EQ(view.title(), c.title);
        for (const auto& [row, value] : c.rows) {
            // A row that should be absent must also give an empty value.
            EXPECT_EQ(view.hasRow(row), !value.isEmpty()) << row.toStdString();
            EXPECT_EQ(view.rowValue(row), value) << row.toStdString();
        }
        EXPECT_EQ(view.showsChangeNote(), c.changeNote);
    }
}

TEST(KeyDetails, ExpiryPermissionsAndBadge)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    B2ApplicationKey key;
    key.applicationKeyID = "0045key";
    key.keyName = "laptop";
    // The timestamp is in milliseconds. Expiry is 0.999 s less than three full days before `now`,
    // yet it still reads "3 days ago".
    key.expirationTimestamp = (1'800'000'000LL - 3 * 86400) * 1000 + 999; // expired three days ago
    EXPECT_TRUE(KeyDetailsView::expiryText(key, now).endsWith("(3 days ago)"));
    // Exactly two hours, in milliseconds, after `now`.
    key.expirationTimestamp = (1'800'000'000LL + 2 * 3600) * 1000;
    EXPECT_TRUE(KeyDetailsView::expiryText(key, now).endsWith("(in 2 hours)"));

    KeyDetailsView::Inputs none;
    none.key = key;
    // A key with no capabilities gives a single "Nothing" line and a symbol with the "secondary"
    // tint. It shows no in-use badge, because isCurrent is left unset.
    KeyDetailsView empty(none);
    EXPECT_EQ(empty.permitLines(), QStringList{"Nothing. This key cannot do anything."});
    EXPECT_EQ(empty.findChild<QLabel*>("keySymbol")->property("tint").toString(), "secondary");
    EXPECT_FALSE(empty.showsInUseBadge());

    KeyDetailsView::Inputs every;
    every.key = key;
    every.key.capabilities = B2Capability::all();
    // The full known set plus one unknown capability, so the "Other:" lines cover both
    // uncatalogued and unknown names.
    every.key.capabilities.insert(B2Capability("zetaFutureThing"));
    every.isCurrent = true;
    KeyDetailsView full(every);
    const QStringList lines = full.permitLines();
    EXPECT_EQ(lines.front(), "Files: List files");
    QStringList others;
    for (const QString& line : lines)
        if (line.startsWith("Other: "))
            others << line.mid(7);
    // The uncatalogued names come out sorted alphabetically by raw name: the eight not offered,
    // then the unknown one.
    EXPECT_EQ(others, (QStringList{"readBucketInfo", "readBucketLifecycleRules", "readBucketPolicy", "readBucketType",
                                   "writeBucketInfo", "writeBucketLifecycleRules", "writeBucketPolicy",
                                   "writeBucketType", "zetaFutureThing"}));
    // 30 catalogue lines plus 9 "Other:" lines make 39.
    EXPECT_EQ(lines.size(), 30 + 9);
    EXPECT_TRUE(full.showsInUseBadge());

    KeyDetailsView::Inputs deleter;
    deleter.key = key;
    deleter.key.capabilities = {B2Capability::deleteKeys};
    // deleteKeys alone is enough to turn the key symbol orange.
    EXPECT_EQ(KeyDetailsView(deleter).findChild<QLabel*>("keySymbol")->property("tint").toString(), "orange");
}

// ---- Remove shared keys ----

struct RemoveSharedTest : ::testing::Test {
    KeysEmulatorWorld world;
    InMemorySecretStore secrets;
    Keychain keychain{secrets, *world.settings, world.log.get()};
    AppContext context{*world.settings};

    // Stores a key item marked shared (the last field is true) with a filler secret. The "local"
    // item in a later test passes false instead.
    void share(const QString& id, const std::optional<QString>& name)
    {
        secrets.store(SecretStore::Item{Keychain::keyService, id, name, std::nullopt, true}, "secret");
    }
};

TEST_F(RemoveSharedTest, TheTypedWordDecides)
{
    struct Case {
        QString typed;
        bool enabled;
    };
    // Matching ignores case and the whitespace around the word, but the word itself must be
    // exactly "remove".
    const Case cases[] = {{"remove", true},  {"Remove", true},   {"REMOVE", true}, {"  remove\n", true},
                          {"remov", false},  {"removes", false}, {"re move", false}, {"", false}};
    RemoveSharedKeysSheet sheet({{"id1", QString("Laptop")}}, {}, {keychain, *world.log, context});
    for (const Case& c : cases) {
        sheet.confirmationField()->setText(c.typed);
        EXPECT_EQ(sheet.removeButton()->isEnabled(), c.enabled) << c.typed.toStdString();
    }
    EXPECT_EQ(RemoveSharedKeysSheet::sharedKeysRemainingText(1), "1 key is still marked as shared in the secret store.");
    EXPECT_EQ(RemoveSharedKeysSheet::sharedKeysRemainingText(3), "3 keys are still marked as shared in the secret store.");
    EXPECT_EQ(sheet.title(), "Remove the shared key from the secret store?");
    EXPECT_EQ(sheet.instruction(), "If you still want to remove it, type remove.");
    // With no listed keys, the title and instruction use the plural.
    RemoveSharedKeysSheet none({}, {}, {keychain, *world.log, context});
    EXPECT_EQ(none.title(), "Remove the shared keys from the secret store?");
    EXPECT_EQ(none.instruction(), "If you still want to remove them, type remove.");

    // Return in the field neither removes nor closes.
    sheet.show();
    sheet.confirmationField()->setText("remove");
    QTest::keyClick(sheet.confirmationField(), Qt::Key_Return);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_FALSE(sheet.isRemoving());
}

// The sheet goes (its window closed) while the secret store removes the keys: the removal belongs to the process,
// so it ends and its line is written.
TEST_F(RemoveSharedTest, TheRemovalGoesOnWhenTheSheetIsDestroyed)
{
    share("id1", QString("Laptop"));
    // The promise holds the first remove call on the worker until the test releases it. exchange()
    // lets only that first call wait and tells the test that it has begun.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    secrets.onCall = [&](const char* operation, const SecretStore::Query&) {
        if (std::string_view(operation) == "remove" && !holding.exchange(true))
            released.wait();
    };
    auto sheet = std::make_unique<RemoveSharedKeysSheet>(std::vector<Keychain::SharedKey>{{"id1", QString("Laptop")}},
                                                         std::function<void()>{},
                                                         RemoveSharedKeysSheet::Services{keychain, *world.log, context});
    sheet->confirmationField()->setText("remove");
    sheet->removeKeys();
    ASSERT_TRUE(keysWaitUntil([&] { return holding.load(); }));
    EXPECT_EQ(ConfirmedWork::shared().running().keyChanges, 1); // the quit question counts it

    // The sheet is destroyed while the remove call is still held, and only then is the call
    // released.
    sheet.reset();
    release.set_value();
    // The count of running key changes returns to zero only once the removal has really finished.
    ASSERT_TRUE(keysWaitUntil([] { return ConfirmedWork::shared().running().keyChanges == 0; }));
    // The hook is cleared so that later calls on the secret store no longer run it.
    secrets.onCall = nullptr;
    EXPECT_TRUE(secrets.entries.empty());
    // The log line is written even though the sheet that started the removal is gone.
    const auto logged = world.entries("Removed 1 shared key from the secret store");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].detail, "Laptop");
}

TEST_F(RemoveSharedTest, OnlyTheListedSharedKeysGoAndTheLogNamesThem)
{
    share("id1", QString("Laptop"));
    share("id2", std::nullopt);
    // "later" is shared but not in the sheet's list, and "local" is not shared, so both must stay.
    share("later", QString("Shared after the list was read"));
    secrets.store(SecretStore::Item{Keychain::keyService, "local", QString("Local"), std::nullopt, false}, "s");
    int removedCalls = 0;
    RemoveSharedKeysSheet sheet({{"id1", QString("Laptop")}, {"id2", std::nullopt}}, [&] { ++removedCalls; },
                                {keychain, *world.log, context});
    // A listed key without a name is shown by its ID.
    EXPECT_EQ(sheet.listedNames(), (QStringList{"Laptop", "id2"}));
    sheet.show();
    sheet.confirmationField()->setText("remove");
    bool finished = false;
    QObject::connect(&sheet, &RemoveSharedKeysSheet::removalFinished, [&] { finished = true; });
    const int tick = context.keysChangedTick();
    sheet.removeKeys();
    ASSERT_TRUE(keysWaitUntil([&] { return finished; }));
    QStringList left;
    for (const auto& entry : secrets.entries)
        left << entry.item.account;
    EXPECT_EQ(left, (QStringList{"later", "local"}));
    const auto logged = world.entries("Removed 2 shared keys from the secret store");
    ASSERT_EQ(logged.size(), 1);
    // A successful removal is logged at warning level, with the removed keys named in the detail.
    EXPECT_EQ(logged.front().level, nuvelo::B2LogLevel::warning);
    EXPECT_EQ(logged.front().detail, "Laptop, id2");
    // The keys-changed tick goes up once for the whole removal, not once per key.
    EXPECT_EQ(context.keysChangedTick(), tick + 1);
    EXPECT_EQ(removedCalls, 1);
    EXPECT_FALSE(sheet.isVisible());
}

// A key a failed sync switch left shared, once removed here, is no longer one: shared again from another computer,
// it stays out of the key list while sync is off. The others left shared stay listed.
TEST_F(RemoveSharedTest, ARemovedKeyLeftSharedIsListedNoMoreWhenSharedAgain)
{
    // Records id1 and id2 as left shared by a failed sync switch, which keeps them in the key list
    // while sync is off.
    world.settings->setValue(Keychain::keysLeftSharedSetting, QStringList{"id1", "id2"});
    share("id1", QString("Laptop"));
    share("id2", QString("Desktop"));
    const auto listed = [&] {
        QStringList ids;
        for (const auto& item : keychain.readKeyItems(keychain.listingScope()).items)
            ids << item.keyID;
        return ids;
    };
    // Both keys are listed before anything is removed.
    ASSERT_EQ(listed(), (QStringList{"id1", "id2"}));
    RemoveSharedKeysSheet sheet({{"id1", QString("Laptop")}}, {}, {keychain, *world.log, context});
    sheet.confirmationField()->setText("remove");
    bool finished = false;
    QObject::connect(&sheet, &RemoveSharedKeysSheet::removalFinished, [&] { finished = true; });
    sheet.removeKeys();
    ASSERT_TRUE(keysWaitUntil([&] { return finished; }));
    // Sharing id1 again once it has been removed here does not bring it back into the list; id2
    // stays listed.
    share("id1", QString("Laptop, shared again"));
    EXPECT_EQ(listed(), QStringList{"id2"});
}

TEST_F(RemoveSharedTest, ARefusedDeletionStaysOpenWithTheMessage)
{
    share("id1", QString("Laptop"));
    int removedCalls = 0;
    RemoveSharedKeysSheet sheet({{"id1", QString("Laptop")}}, [&] { ++removedCalls; }, {keychain, *world.log, context});
    sheet.show();
    sheet.confirmationField()->setText("remove");
    // Every remove call on the in-memory secrets now fails with this status, so the sheet must
    // stay open with the error.
    secrets.failRemove = -25293;
    bool finished = false;
    QObject::connect(&sheet, &RemoveSharedKeysSheet::removalFinished, [&] { finished = true; });
    sheet.removeKeys();
    ASSERT_TRUE(keysWaitUntil([&] { return finished; }));
    ASSERT_TRUE(sheet.error());
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(removedCalls, 0);
    const auto logged = world.entries("Could not remove the shared keys");
    ASSERT_EQ(logged.size(), 1);
    // The log detail is the same text the sheet shows as its error.
    EXPECT_EQ(logged.front().detail, sheet.error());
    // The refused removal leaves the one shared item in place.
    EXPECT_EQ(secrets.entries.size(), 1u);
    EXPECT_EQ(RemoveSharedKeysSheet::sharedKeysRemovedText(1), "Removed 1 shared key from the secret store");
}

TEST(RemoveSharedOnTheSecretService, OnlyTheListedItemGoes)
{
    LibsecretStore real;
    // Every call goes to the real Secret Service through this wrapper; the keychain is built on
    // the wrapper.
    KeysIsolatedSecretStore isolated(real);
    QTemporaryDir dir;
    // The settings file lives in a temporary directory, so the user's own settings are left alone.
    Settings settings(dir.filePath("settings.ini"));
    Keychain keychain(isolated, settings, nullptr);
    // If the first store attempts throw KeychainFailure, the test is skipped instead of failing.
    try {
        isolated.store(SecretStore::Item{Keychain::keyService, "listed", QString("Listed"), std::nullopt, true}, "a");
        isolated.store(SecretStore::Item{Keychain::keyService, "other", QString("Other"), std::nullopt, true}, "b");
    } catch (const KeychainFailure& failure) {
        GTEST_SKIP() << "no Secret Service: " << failure.what();
    }
    // removeSharedKeys returns the ID and name of each item it removed, so the result can be
    // checked against the list it was given.
    const auto removed = keychain.removeSharedKeys(Keychain::keyService, {"listed"});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.front().id, "listed");
    EXPECT_EQ(removed.front().name, QString("Listed"));
    // The item that was not listed is still there afterwards.
    const auto left = keychain.sharedKeys(Keychain::keyService);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().id, "other");
}
