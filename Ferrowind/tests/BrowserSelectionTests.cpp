/*
 * Table-driven tests for the BrowserSelection functions. These map a selection, given as identity
 * strings or a RowSet, onto a BrowserModel's listing. They also gate writing and pasting on a
 * session's capabilities and name rows relative to the open folder. Helpers build rows from a
 * name, an action and an optional file ID, turn results into ID lists, and make sessions whose
 * authorization holds the given capabilities. The shared listing mixes a folder, a hide marker,
 * two uploads of b.txt, one of a.txt and an unfinished upload.
 */
#include "B2Session.h"
#include "BrowserModel.h"
#include "BrowserSelection.h"

#include "Nuvelo/core/B2Client.h"

#include <gtest/gtest.h>

using nuvelo::B2FileVersion;
using namespace BrowserSelection;

namespace {

// fileID stays unset when id is empty. The cases show that a folder row's id() then reads
// "folder:" plus its name.
B2FileVersion row(const std::string& name, const std::string& action, const std::string& id = {})
{
    B2FileVersion version;
    version.fileName = name;
    version.action = nuvelo::B2FileAction{action};
    if (!id.empty())
        version.fileID = id;
    return version;
}

QStringList ids(const Rows& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << QString::fromStdString(r.id());
    return out;
}

// An empty std::optional gives an empty list, so the "none" cases compare against {}.
QStringList ids(const std::optional<B2FileVersion>& r)
{
    return r ? QStringList{QString::fromStdString(r->id())} : QStringList{};
}

std::shared_ptr<B2Session> sessionWith(std::vector<std::string> capabilities)
{
    nuvelo::B2Authorization authorization;
    for (const auto& c : capabilities)
        authorization.storage.allowed.capabilities.insert(nuvelo::B2Capability(c));
    // The session has no client, only the authorization, so capability checks need nothing from a
    // server.
    return std::make_shared<B2Session>(StoredKey{"k", "k", std::nullopt}, nullptr, authorization);
}

// Listed in B2's order: the two versions of b.txt come newest first.
QList<B2FileVersion> listing()
{
    // Positions run 0 for raw/, 1 for h1, 2 for v2, 3 for v1, 4 for s1 and 5 for v0; the
    // positional test relies on these.
    return {row("raw/", "folder"), row("b.txt", "hide", "h1"), row("b.txt", "upload", "v2"), row("a.txt", "upload", "v1"),
            row("big.iso", "start", "s1"), row("b.txt", "upload", "v0")};
}

} // namespace

TEST(BrowserSelection, RulesTurnIdentitiesIntoRowsInListingOrder)
{
    struct Case {
        const char* what;
        BrowserModel::Mode mode;
        QSet<QString> selection;
        // Each list holds the IDs one rule should return, in listing order. The last three hold at
        // most one ID, since those rules pick a single row.
        QStringList entries, files, items, file, folder, hideMarker;
    };
    using M = BrowserModel::Mode;
    // A hide marker counts as an item and as a single file in both modes, but only in All Versions
    // as a hide marker. An ID not in the listing selects nothing. A selection is a set, so {"v0",
    // "v2"} still comes back as v2 then v0.
    const Case cases[] = {
        {"a file and a folder", M::current, {"v1", "folder:raw/"}, {"folder:raw/", "v1"}, {"v1"}, {"v1"}, {}, {}, {}},
        {"one hide marker in Current", M::current, {"h1"}, {}, {}, {"h1"}, {"h1"}, {}, {}},
        {"one hide marker in All Versions", M::allVersions, {"h1"}, {}, {}, {"h1"}, {"h1"}, {}, {"h1"}},
        {"two versions, picked against the table's order", M::allVersions, {"v0", "v2"}, {"v2", "v0"}, {"v2", "v0"},
         {"v2", "v0"}, {}, {}, {}},
        {"one folder", M::current, {"folder:raw/"}, {"folder:raw/"}, {}, {}, {}, {"folder:raw/"}, {}},
        {"an unfinished upload", M::current, {"s1"}, {"s1"}, {"s1"}, {"s1"}, {"s1"}, {}, {}},
        {"a row no longer listed", M::current, {"gone"}, {}, {}, {}, {}, {}, {}},
        {"nothing", M::allVersions, {}, {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh model so that mode and entries from one case don't carry into the
        // next.
        BrowserModel model;
        model.setMode(c.mode);
        model.setEntries(listing());
        EXPECT_EQ(ids(selectedEntries(model, c.selection)), c.entries);
        EXPECT_EQ(ids(selectedFiles(model, c.selection)), c.files);
        EXPECT_EQ(ids(selectedItems(model, c.selection)), c.items);
        EXPECT_EQ(ids(singleSelectedFile(model, c.selection)), c.file);
        EXPECT_EQ(ids(singleSelectedFolder(model, c.selection)), c.folder);
        EXPECT_EQ(ids(singleSelectedHideMarker(model, c.selection)), c.hideMarker);
        // The counts the commands read agree with the rows the rules collect.
        const Tally counted = tally(model, c.selection);
        EXPECT_EQ(counted.entries(), c.entries.size());
        EXPECT_EQ(counted.files(), c.files.size());
        EXPECT_EQ(counted.items(), c.items.size());
    }
}

// The table's highlighted rows go by position: they hold while pages are added to their listing, and pick
// nothing once it has been replaced, even where the new listing has rows at those places. Identities are looked
// up in whatever is listed.
TEST(BrowserSelection, RowsTakenByPositionHoldForTheirListingOnly)
{
    BrowserModel model;
    model.setEntries(listing());
    // Positions 2 and 3 are v2 and v1 in the listing above.
    const RowSet highlighted = RowSet::atPositions(model, {2, 3}); // v2 and v1
    const RowSet named{QStringLiteral("v1"), QStringLiteral("n1")};
    EXPECT_EQ(ids(selectedRows(model, highlighted)), (QStringList{"v2", "v1"}));
    EXPECT_EQ(ids(selectedRows(model, named)), QStringList{"v1"});
    // The count covers both identities, n1 included, though n1 isn't listed yet.
    EXPECT_EQ(named.named(model), 2);

    model.setEntries({row("n0.txt", "upload", "n0"), row("n1.txt", "upload", "n1"), row("n2.txt", "upload", "n2"),
                      row("n3.txt", "upload", "n3")});
    // The new listing has rows at positions 2 and 3, yet the positional set now counts as empty
    // because its listing was replaced.
    EXPECT_TRUE(highlighted.isEmpty(model));
    EXPECT_EQ(ids(selectedRows(model, highlighted)), QStringList());
    EXPECT_EQ(tally(model, highlighted).rows, 0);
    EXPECT_EQ(ids(selectedRows(model, named)), QStringList{"n1"});
    // After the swap only n1 of the two identities is listed, so v1 drops out.
    EXPECT_EQ(named.ids(model), QSet<QString>{"n1"});
}

TEST(BrowserSelection, WriteAndPasteTestsNeedTheKeyTheBucketAndCopiedItems)
{
    BrowserModel noBucket;
    // With no bucket open, canWrite is false even for a key that holds writeFiles.
    EXPECT_FALSE(canWrite(noBucket, sessionWith({"writeFiles"})));
    EXPECT_FALSE(canWrite(noBucket, nullptr));
    EXPECT_FALSE(holds(nullptr, "readFiles"));

    // A bucket is open once open() has run; without a client nothing is requested before the test reads it.
    BrowserModel model;
    nuvelo::B2Bucket bucket;
    bucket.bucketID = "b1";
    // The null client means open() sends no request before the checks run.
    model.open(bucket, nullptr, QString());
    const auto writer = sessionWith({"writeFiles", "readFiles"});
    const auto reader = sessionWith({"readFiles"});
    EXPECT_TRUE(canWrite(model, writer));
    EXPECT_FALSE(canWrite(model, reader));
    EXPECT_FALSE(canWrite(model, nullptr));
    // The third argument says whether items were copied; pasting needs it true as well as
    // writeFiles.
    EXPECT_TRUE(canPaste(model, writer, true));
    EXPECT_FALSE(canPaste(model, writer, false));
    EXPECT_FALSE(canPaste(model, reader, true));
    EXPECT_FALSE(canPaste(model, nullptr, true));
    EXPECT_TRUE(holds(reader, "readFiles"));
    EXPECT_FALSE(holds(reader, "shareFiles"));
}

TEST(BrowserSelection, RowsAreNamedRelativeToTheOpenFolder)
{
    struct Case {
        std::string name;
        QString prefix;
        QString shown;
    };
    // A folder row drops the open prefix and its trailing slash, the open folder's own row keeps
    // its full name, and a name outside the prefix is shown whole.
    const Case cases[] = {
        {"photos/2024/a.jpg", "photos/2024/", "a.jpg"},
        {"photos/2024/raw/", "photos/2024/", "raw"},
        {"photos/2024/", "photos/2024/", "photos/2024/"},
        {"top.txt", "", "top.txt"},
        {"docs/", "", "docs"},
        {"other/a.jpg", "photos/", "other/a.jpg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displayName(row(c.name, "upload"), c.prefix), c.shown) << c.name;
}
