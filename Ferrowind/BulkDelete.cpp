/*
 * Counts, and then deletes, a chosen part of a B2 bucket: a selection of names or versions, a
 * folder, or the whole bucket. It also builds the wording the confirmation sheet shows at each
 * step. BulkDeleteScope says what is chosen and how to list it. countScope walks that listing on a
 * background task and fills in the count, the refusals, the replication attachments and the delete
 * route, and it remembers every file ID it met. deleteScope only goes ahead after such a count
 * with no refusals: it copies that state into a Driver that runs as confirmed work, removes
 * replication ties, prepares batch credentials, lists again while deleting only the counted IDs,
 * and for a whole bucket deletes the bucket last. Every change the Driver makes reaches the runner
 * through posts to a Sink, which falls back to a fresh runner on the same settings and log once
 * the original is gone.
 */
#include "BulkDelete.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "BucketsModel.h"
#include "ConfirmedWork.h"
#include "CopyMovePlan.h"
#include "FormattedBytes.h"
#include "KeyCreation.h"
#include "KeyStore.h"
#include "Settings.h"
#include "TableSort.h"

#include "Nuvelo/core/B2Client.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

using nuvelo::B2BatchDeleteFailure;
using nuvelo::B2Client;
using nuvelo::B2FileListPage;
using nuvelo::B2FileVersion;

using namespace counttext;

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Only ReplicationIntent::replicate reads as Replication; every other intent is worded as a
// Migration.
QString jobKind(const ReplicationJob& job)
{
    return job.intent == ReplicationIntent::replicate ? QStringLiteral("Replication") : QStringLiteral("Migration");
}

} // namespace

// ---- Scope ----

QString BulkDeleteScope::id() const
{
    // Each set is sorted before joining, so two scopes holding equal sets give the same id
    // whatever order QSet iterates in. An absent set and an empty set both add an empty piece.
    auto joined = [](const std::optional<QSet<QString>>& set) {
        if (!set)
            return QString();
        QStringList list(set->begin(), set->end());
        list.sort();
        return list.join(QChar(0x1F));
    };
    // The four pieces are joined with '/', and the prefix may hold '/' itself. For example, a
    // folder scope with prefix "a/" and no sets gives bucketID + "/a///".
    return qs(bucket.bucketID) + QLatin1Char('/') + prefix + QLatin1Char('/') + joined(names) + QLatin1Char('/')
        + joined(versionIDs);
}

QString BulkDeleteScope::displayName() const
{
    if (isWholeBucket())
        return qs(bucket.bucketName);
    // Example: prefix "photos/2024/" loses its trailing slash and splits to photos and 2024, so
    // the name shown is 2024. A prefix of just "/" splits to nothing, so the prefix itself is
    // returned.
    QString rest = prefix;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const QStringList pieces = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? prefix : pieces.last();
}

std::vector<std::optional<QString>> BulkDeleteScope::listingPrefixes() const
{
    // Names take precedence over versionNames, so a scope holding both lists by name.
    const std::optional<QSet<QString>>& set = names ? names : versionNames;
    // A small enough set is listed name by name, each name used as its own prefix. An empty set
    // passes this test and yields no prefixes at all, so nothing gets listed.
    if (set && set->size() <= listAboveNames) {
        QStringList list(set->begin(), set->end());
        // Sorted by the bytes of the UTF-8 string rather than QString order, the same order
        // prefixesOverlap uses.
        std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
            return a.toStdString() < b.toStdString();
        });
        return {list.begin(), list.end()};
    }
    // No prefix means listing the whole bucket, which walkScope passes on as a missing prefix.
    if (prefix.isEmpty())
        return {std::nullopt};
    return {prefix};
}

QString BulkDeleteScope::title() const
{
    if (isWholeBucket())
        return QStringLiteral("Delete the bucket ") + qs(bucket.bucketName) + QStringLiteral("?");
    if (!isSelection())
        return QStringLiteral("Delete the folder ") + displayName() + QStringLiteral("?");
    // When versionIDs is present, the title counts versions, even if names is also set.
    const qint64 n = versionIDs ? versionIDs->size() : names->size();
    return QStringLiteral("Delete ") + grouped(n) + QLatin1Char(' ')
        + (versionIDs ? QStringLiteral("version") : QStringLiteral("file")) + plural(n) + QStringLiteral("?");
}

QString BulkDeleteScope::titleAfterCount(const BulkDeleteCount& count, const BulkDeleteAttachments& attachments) const
{
    // A folder or bucket that turned out to hold versions, or that has replication ties, gets the
    // warning title. An empty one, or any selection, keeps the plain title.
    if (!isSelection() && (count.versions != 0 || !attachments.isEmpty()))
        return displayName() + QStringLiteral(" is not empty. Delete it anyway?");
    return title();
}

QString BulkDeleteScope::buttonTitle() const
{
    // A scope with neither set gives a count of zero, so the button then reads "Delete 0 File"
    // followed by whatever plural gives for zero.
    const qint64 n = versionIDs ? versionIDs->size() : (names ? names->size() : 0);
    return QStringLiteral("Delete ") + grouped(n) + QLatin1Char(' ')
        + (versionIDs ? QStringLiteral("Version") : QStringLiteral("File")) + plural(n);
}

QString BulkDeleteScope::countingText(int listingCalls) const
{
    if (isSelection())
        return QStringLiteral("Counting what is selected\u2026");
    QString text = QStringLiteral("Counting every version ")
        + (prefix.isEmpty() ? QStringLiteral("in this bucket") : QStringLiteral("in this folder"));
    if (listingCalls == 0)
        return text + QStringLiteral("\u2026");
    // Each listing call is reported as a thousand versions. For example, 3 calls so far shows
    // grouped(3000).
    return text + QStringLiteral(": ") + grouped(static_cast<qint64>(listingCalls) * 1000) + QStringLiteral(" so far\u2026");
}

QString BulkDeleteScope::nothingText() const
{
    if (isSelection())
        return QStringLiteral("Nothing selected is still stored.");
    if (!prefix.isEmpty())
        return QStringLiteral("This folder holds nothing.");
    return QStringLiteral("This bucket holds nothing. Deleting it releases the name for anyone on Backblaze to take.");
}

QString BulkDeleteScope::logPhrase() const
{
    const QString bucketName = qs(bucket.bucketName);
    if (isWholeBucket())
        return QStringLiteral("bucket ") + bucketName;
    if (!isSelection())
        return QStringLiteral("folder ") + prefix + QStringLiteral(" in ") + bucketName;
    const QString where = (prefix.isEmpty() ? QString() : prefix + QStringLiteral(" in ")) + bucketName;
    if (versionIDs)
        return grouped(versionIDs->size()) + QStringLiteral(" versions in ") + where;
    return grouped(names->size()) + QStringLiteral(" files in ") + where;
}

// ---- Refusals, route ----

QString BulkDeleteRefusal::message() const
{
    // A count of 1 reads "1 version is"; any other count, such as 3, reads "3 versions are".
    const QString head = grouped(count) + QStringLiteral(" version") + (count == 1 ? QStringLiteral(" is") : QStringLiteral("s are"));
    if (kind == Kind::legalHold)
        return head + QStringLiteral(" under a legal hold. Release the hold first, in Get Info, and nothing was deleted.");
    QString text = head + QStringLiteral(" under a retention lock, which Backblaze will not let anyone delete");
    // The retention end is turned into a local date, so the same instant can show a different day
    // depending on the machine's time zone.
    if (until)
        text += QStringLiteral(" until ") + QLocale().toString(until->toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
    return text + QStringLiteral(". Nothing was deleted.");
}

std::optional<QString> BulkDeleteRoute::explanation() const
{
    if (kind == Kind::perVersion && reason == Reason::batchRefused)
        return QStringLiteral("The S3-compatible surface refused the batch, so the rest go one at a time.");
    return std::nullopt;
}

// ---- Attachments ----

BulkDeleteAttachments BulkDeleteAttachments::gather(const BulkDeleteScope& scope,
                                                    const std::vector<ReplicationJob>& allJobs,
                                                    const QString& thisAccountID,
                                                    const QMap<QString, QString>& accountNames)
{
    BulkDeleteAttachments result;
    // Only a whole-bucket scope gathers attachments; a folder or a selection always gets an empty
    // result.
    if (!scope.isWholeBucket())
        return result;
    const QString bucketID = qs(scope.bucket.bucketID);
    std::vector<ReplicationJob> involved;
    for (const ReplicationJob& job : allJobs)
        if (job.sourceBucketID == bucketID || job.destinationBucketID == bucketID)
            involved.push_back(job);
    for (const ReplicationJob& job : involved) {
        // With no known account, a job counts as local when both ends share one account. Otherwise
        // both ends must be this account.
        const bool local = thisAccountID.isEmpty()
            ? job.sourceAccountID == job.destinationAccountID
            : job.sourceAccountID == thisAccountID && job.destinationAccountID == thisAccountID;
        if (local)
            result.jobs.push_back(job);
    }
    // Every involved job ends up in exactly one of the two lists: matched by id(), anything not
    // already taken as local goes to otherAccountJobs.
    for (const ReplicationJob& job : involved) {
        const bool inJobs = std::any_of(result.jobs.begin(), result.jobs.end(),
                                        [&](const ReplicationJob& local) { return local.id() == job.id(); });
        if (!inJobs)
            result.otherAccountJobs.push_back(job);
    }
    const auto& replication = scope.bucket.replication;
    if (replication && replication->kind() == nuvelo::B2BucketReplication::Kind::configured && replication->configuration()) {
        const auto& configuration = *replication->configuration();
        if (configuration.asReplicationSource)
            for (const auto& rule : configuration.asReplicationSource->replicationRules) {
                // A source rule on the bucket counts as foreign when no recorded job has this
                // bucket as source under the same rule name.
                const bool known = std::any_of(involved.begin(), involved.end(), [&](const ReplicationJob& job) {
                    return job.sourceBucketID == bucketID && job.ruleName == qs(rule.replicationRuleName);
                });
                if (!known)
                    ++result.foreignRules;
            }
        if (configuration.asReplicationDestination)
            for (const auto& mapping : configuration.asReplicationDestination->sourceToDestinationKeyMapping) {
                const auto& sourceKey = mapping.first;
                // A single unmatched source key mapping is enough to mark the bucket as a foreign
                // destination. Further mappings change nothing more.
                const bool known = std::any_of(involved.begin(), involved.end(), [&](const ReplicationJob& job) {
                    return job.destinationBucketID == bucketID && job.sourceKeyID == qs(sourceKey);
                });
                if (!known)
                    result.foreignDestination = true;
            }
    }
    result.accountNames = accountNames;
    result.thisAccountID = thisAccountID;
    return result;
}

int BulkDeleteAttachments::mintedKeyCount() const
{
    int keys = 0;
    for (const ReplicationJob& job : jobs)
        keys += int(job.mintedSourceKey) + int(job.mintedDestinationKey);
    return keys;
}

QString BulkDeleteAttachments::accountLabel(const QString& accountID) const
{
    // Falls back to the raw account ID when no name is known for that account.
    return accountNames.value(accountID, accountID);
}

QString BulkDeleteAttachments::otherAccountLine(const ReplicationJob& job, const BulkDeleteScope& scope) const
{
    // When this bucket is not the job's destination, it is the sending end, so the line speaks of
    // the copies and key in the far account.
    if (job.destinationBucketID != qs(scope.bucket.bucketID))
        return QStringLiteral("The ") + jobKind(job) + QStringLiteral(" to ") + job.destinationBucketName
            + QStringLiteral(" in the account ") + accountLabel(job.destinationAccountID)
            + QStringLiteral(", and the key it made here. The copies there stay, and the key in that account is left as "
                             "it is");
    return QStringLiteral("Its place as the destination of the ") + jobKind(job) + QStringLiteral(" from ")
        + job.sourceBucketName + QStringLiteral(" in the account ") + accountLabel(job.sourceAccountID)
        + QStringLiteral(". The rule and key in that account are left as they are");
}

std::optional<QString> BulkDeleteAttachments::betterFirstText() const
{
    // Returns nothing unless something ties this bucket to another account.
    if (otherAccountJobs.empty() && !foreignDestination)
        return std::nullopt;
    QStringList accounts;
    for (const ReplicationJob& job : otherAccountJobs) {
        // The far account is whichever end is not this one. Labels are collected without
        // duplicates and sorted, so "A and B" comes out the same in every order.
        const QString far = job.sourceAccountID != thisAccountID ? job.sourceAccountID : job.destinationAccountID;
        const QString label = accountLabel(far);
        if (!accounts.contains(label))
            accounts << label;
    }
    accounts.sort();
    const QString who = accounts.isEmpty() ? QStringLiteral("the other account") : accounts.join(QStringLiteral(" and "));
    const auto j = otherAccountJobs.size();
    // Singular wording needs exactly one job and no foreign destination. Example: a foreign
    // destination alone, with no jobs, names "the other account", says "jobs" because j is 0, and
    // uses "rules" and "they are".
    const bool single = j == 1 && !foreignDestination;
    return QStringLiteral("Better first: sign in with a key for ") + who + QStringLiteral(", remove the ")
        + (j == 1 ? QStringLiteral("job") : QStringLiteral("jobs"))
        + QStringLiteral(" from Migrations or Replications there, and come back. Deleting now leaves ")
        + (single ? QStringLiteral("a rule") : QStringLiteral("rules"))
        + QStringLiteral(" there pointing at a bucket that no longer exists; uploads there are marked failed until ")
        + (single ? QStringLiteral("it is") : QStringLiteral("they are")) + QStringLiteral(" removed.");
}

QString BulkDeleteAttachments::removingStepText() const
{
    // The count covers local and other-account jobs together. With none, the text speaks only of
    // the replication rules, which covers the case of foreign rules or a foreign destination
    // alone.
    const auto t = static_cast<qint64>(jobs.size() + otherAccountJobs.size());
    if (t == 0)
        return QStringLiteral("Removing the replication rules\u2026");
    return QStringLiteral("Removing ") + plain(t) + QStringLiteral(" Migration")
        + (t == 1 ? QStringLiteral(" or Replication") : QStringLiteral("s or Replications")) + QStringLiteral("\u2026");
}

QStringList BulkDeleteAttachments::orphanedLines(const QString& bucketName) const
{
    QStringList lines;
    for (const ReplicationJob& job : otherAccountJobs) {
        // When the source account is not this one, the far bucket holds the rule and must drop it.
        // Otherwise this bucket was the source, and the far destination must drop it as a sender.
        if (job.sourceAccountID != thisAccountID)
            lines << job.sourceBucketName + QStringLiteral(" in ") + accountLabel(job.sourceAccountID)
                    + QStringLiteral(": remove the rule ") + job.ruleName + QStringLiteral(", and the key it uses");
        else
            lines << job.destinationBucketName + QStringLiteral(" in ") + accountLabel(job.destinationAccountID)
                    + QStringLiteral(": remove ") + bucketName
                    + QStringLiteral(" from its senders, and the key it was given");
    }
    if (foreignDestination)
        lines << QStringLiteral("A bucket elsewhere was sending to ") + bucketName + QStringLiteral(": remove that rule");
    return lines;
}

// ---- Count texts ----

std::vector<BulkDeleteRefusal> BulkDeleteCount::refusals() const
{
    std::vector<BulkDeleteRefusal> list;
    // Retention is listed before legal holds, and each kind only appears when its count is at
    // least one.
    if (retained >= 1)
        list.push_back({BulkDeleteRefusal::Kind::retention, retained, retainedUntil});
    if (legalHolds >= 1)
        list.push_back({BulkDeleteRefusal::Kind::legalHold, legalHolds, std::nullopt});
    return list;
}

QStringList BulkDeleteCount::goingLines(const BulkDeleteAttachments& attachments, const BulkDeleteScope& scope) const
{
    QStringList lines;
    // Example: 5 versions of 2 names totalling bytes b reads "5 versions of 2 files, " followed by
    // formattedBytes(b).
    if (versions >= 1)
        lines << grouped(versions) + QStringLiteral(" version") + plural(versions) + QStringLiteral(" of ")
                + grouped(names) + QStringLiteral(" file") + plural(names) + QStringLiteral(", ") + formattedBytes(bytes);
    if (hideMarkers >= 1)
        lines << grouped(hideMarkers) + QStringLiteral(" hide marker") + plural(hideMarkers);
    if (unfinishedUploads >= 1)
        lines << grouped(unfinishedUploads) + QStringLiteral(" unfinished upload") + plural(unfinishedUploads);
    if (!attachments.jobs.empty()) {
        const auto n = static_cast<qint64>(attachments.jobs.size());
        QString line = n == 1 ? QStringLiteral("1 Migration or Replication set up in Ferrowind")
                              : plain(n) + QStringLiteral(" Migrations or Replications set up in Ferrowind");
        // The minted key count is added only when the local jobs actually made keys. The pronoun
        // follows the number of jobs, not the number of keys.
        if (const int keys = attachments.mintedKeyCount(); keys >= 1)
            line += QStringLiteral(", and the ") + plain(keys) + QStringLiteral(" key") + plural(keys) + QLatin1Char(' ')
                + (n == 1 ? QStringLiteral("it") : QStringLiteral("they")) + QStringLiteral(" made");
        lines << line;
    }
    for (const ReplicationJob& job : attachments.otherAccountJobs)
        lines << attachments.otherAccountLine(job, scope);
    if (attachments.foreignRules >= 1)
        lines << plain(attachments.foreignRules) + QStringLiteral(" replication rule") + plural(attachments.foreignRules)
                + QStringLiteral(" set up elsewhere; the other bucket keeps its half");
    if (attachments.foreignDestination)
        lines << QStringLiteral("Its place as a replication destination; the sending bucket keeps its rule");
    const auto& replication = scope.bucket.replication;
    // The note about received copies is only for folders and selections. A whole bucket being
    // deleted gets the final line about its name instead.
    if (!scope.isWholeBucket() && replication && replication->kind() == nuvelo::B2BucketReplication::Kind::configured
        && replication->isDestination())
        lines << QStringLiteral("This bucket receives copies from another bucket. Deleting here does not touch the "
                                "original, and Backblaze will not copy it here again unless a new version is uploaded at "
                                "the source.");
    if (scope.isWholeBucket())
        lines << QStringLiteral("The bucket itself, last. Its name is released for anyone on Backblaze to take");
    return lines;
}

QString BulkDeleteCount::estimateText(const BulkDeleteRoute& route) const
{
    // Rates are versions per second. For example, 30,000 versions go by batch in 10 seconds
    // ("under a minute"), or one at a time in 75 seconds, which rounds up to "about 2 minutes".
    // 20,000,000 one at a time take 50,000 seconds, shown as "about 13.9 hours".
    const qint64 rate = route.kind == BulkDeleteRoute::Kind::batch ? 3000 : 400;
    const qint64 seconds = versions / rate;
    QString phrase;
    if (seconds < 10) {
        phrase = QStringLiteral("a few seconds");
    } else if (seconds < 60) {
        phrase = QStringLiteral("under a minute");
    } else if (seconds < 3600) {
        // Minutes are rounded up, so 61 seconds already shows as 2 minutes.
        const auto minutes = static_cast<qint64>(std::ceil(static_cast<double>(seconds) / 60.0));
        phrase = QStringLiteral("about ") + plain(minutes) + QStringLiteral(" minute") + plural(minutes);
    } else {
        phrase = QStringLiteral("about ") + QString::number(static_cast<double>(seconds) / 3600.0, 'f', 1)
            + QStringLiteral(" hours");
    }
    return QStringLiteral("Expected to take ") + phrase + QStringLiteral(".");
}

QString BulkDeleteRunner::progressText(int deleted, int total, std::int64_t bytes)
{
    return QStringLiteral("Deleted ") + grouped(deleted) + QStringLiteral(" of ") + grouped(total)
        + QStringLiteral(" versions, ") + formattedBytes(bytes) + QStringLiteral(".");
}

QString BulkDeleteRunner::stoppedText(int deleted, std::int64_t bytes)
{
    return QStringLiteral("Stopped after ") + grouped(deleted) + QStringLiteral(" version") + plural(deleted)
        + QStringLiteral(", ") + formattedBytes(bytes) + QStringLiteral(". The rest are still stored. What went cannot be undone.");
}

QString BulkDeleteRunner::arrivedText(int arrived)
{
    return grouped(arrived) + QStringLiteral(" version") + plural(arrived) + QStringLiteral(" stored after the count ")
        + (arrived == 1 ? QStringLiteral("was") : QStringLiteral("were")) + QStringLiteral(" left alone.");
}

QString BulkDeleteRunner::orphanedListText(const QStringList& lines)
{
    // The heading comes first, then each line as a dash item, all joined with newlines for the log
    // detail.
    QStringList all{QStringLiteral(
        "Left pointing at a bucket that no longer exists. Sign in with a key for each account and:")};
    for (const QString& line : lines)
        all << QStringLiteral("- ") + line;
    return all.join(QLatin1Char('\n'));
}

// ---- The runner ----

BulkDeleteRunner::BulkDeleteRunner(Settings& settings, ActivityLog* log, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_log(log)
    , m_secret([](const QString&) { return std::optional<QString>(); })
    , m_jobs([&settings] {
        // By default, no secret and no account name is ever found, the clock is the current UTC
        // time, and removal is a ReplicationTeardown. This default lookup reads the stored job
        // records newest first each time it is called.
        const QList<ReplicationJob> stored = ReplicationJob::storedNewestFirst(settings);
        return std::vector<ReplicationJob>(stored.begin(), stored.end());
    })
    , m_accountName([](const QString&) { return std::optional<QString>(); })
    , m_now([] { return QDateTime::currentDateTimeUtc(); })
    , m_replication(std::make_shared<ReplicationTeardown>())
    , m_countTask(this)
{
}

BulkDeleteRunner::~BulkDeleteRunner()
{
    // Nothing is waited for: a run goes on without this object (it is confirmed work), and a count's listing
    // call in flight is cancelled and its answers dropped.
    m_countTask.cancel();
}

void BulkDeleteRunner::setSecret(SecretLookup lookup)
{
    // Every setter here signals changed, except setReplication, which swaps the removal silently.
    m_secret = std::move(lookup);
    Q_EMIT changed();
}

void BulkDeleteRunner::setJobs(JobsLookup lookup)
{
    m_jobs = std::move(lookup);
    Q_EMIT changed();
}

void BulkDeleteRunner::setAccountName(AccountNameLookup lookup)
{
    m_accountName = std::move(lookup);
    Q_EMIT changed();
}

void BulkDeleteRunner::setNow(Clock clock)
{
    m_now = std::move(clock);
    Q_EMIT changed();
}

void BulkDeleteRunner::setReplication(std::shared_ptr<ReplicationRemoval> replication)
{
    m_replication = std::move(replication);
}

template <class T>
void BulkDeleteRunner::assign(T& field, const T& value)
{
    // Signals only on a real change, so repeated posts of the same value cause no redraw. T needs
    // operator==.
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

void BulkDeleteRunner::record(int level, const QString& category, const QString& message,
                              const std::optional<QString>& detail)
{
    // Without an ActivityLog, records are dropped. The int level is cast to B2LogLevel unchecked.
    if (m_log)
        m_log->record(static_cast<nuvelo::B2LogLevel>(level), category, message, detail);
}

bool BulkDeleteRunner::hasWork() const
{
    // Replication attachments alone count as work, even when the count found no versions.
    return (m_count && m_count->versions != 0) || !m_attachments.isEmpty();
}

// ---- The count ----

namespace {

// Whether the scope covers a listed entry; names and IDs match byte for byte.
bool covers(const BulkDeleteScope& scope, const B2FileVersion& entry)
{
    // Version IDs win over names. An entry without a file ID is never covered by a version
    // selection, while a folder or bucket scope covers everything.
    if (scope.versionIDs)
        return entry.fileID && scope.versionIDs->contains(qs(*entry.fileID));
    if (scope.names)
        return scope.names->contains(qs(entry.fileName));
    return true;
}

// Whether two of the listing prefixes can list the same version: one selected name begins with another. In byte
// order a prefix sorts right before the names it begins, so comparing neighbours is enough.
bool prefixesOverlap(std::vector<std::optional<QString>> prefixes)
{
    // With fewer than two prefixes, nothing can be listed twice.
    if (prefixes.size() < 2)
        return false;
    std::vector<std::string> sorted;
    for (const auto& prefix : prefixes)
        sorted.push_back(prefix ? prefix->toStdString() : std::string());
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].starts_with(sorted[i - 1]))
            return true;
    return false;
}

// Walks every listing prefix of the scope page by page; the next page is listed while this one is handled. Each
// version is met once, also when one selected name begins with another (its versions are then listed under both
// prefixes): only then are the file IDs met remembered, so a folder or a bucket of any size costs two pages.
// The entries handed over are moved out of the page.
void walkScope(B2Client& client, const BulkDeleteScope& scope, std::stop_token stop,
               const std::function<void(const B2FileListPage&, std::vector<B2FileVersion>&)>& onPage)
{
    const std::vector<std::optional<QString>> prefixes = scope.listingPrefixes();
    // Duplicates are only tracked when prefixes overlap, which keeps memory flat for single-prefix
    // folder and bucket walks.
    const bool remember = prefixesOverlap(prefixes);
    std::unordered_set<std::string> met;
    const std::string bucketID = scope.bucket.bucketID;
    for (const std::optional<QString>& prefix : prefixes) {
        const std::optional<std::string> prefixText =
            prefix ? std::optional<std::string>(prefix->toStdString()) : std::nullopt;
        auto pages = client.fileVersionPages(bucketID, prefixText, std::nullopt, BulkDeleteRunner::pageSize);
        while (std::optional<B2FileListPage> page = pages.next(stop)) {
            std::vector<B2FileVersion> kept;
            kept.reserve(page->files.size());
            for (B2FileVersion& entry : page->files) {
                // Folder entries and anything outside the scope are dropped before onPage, so
                // callers only see versions the scope covers.
                if (entry.isFolder() || !covers(scope, entry))
                    continue;
                // An entry without a file ID is never de-duplicated. Only the first listing of an
                // ID is kept.
                if (remember && entry.fileID && !met.insert(*entry.fileID).second)
                    continue;
                kept.push_back(std::move(entry));
            }
            // The page's own entries have been moved into kept, so onPage must read kept and not
            // page->files.
            onPage(*page, kept);
            // Stops this prefix once there is no next name, or the next name no longer begins with
            // the prefix, so no further page is asked for under it.
            if (!page->nextFileName || (prefixText && !page->nextFileName->starts_with(*prefixText)))
                break;
        }
    }
}

} // namespace

void BulkDeleteRunner::countScope(const BulkDeleteScope& scope, std::shared_ptr<B2Session> session)
{
    // A count can start from idle or after an earlier count. During counting, deleting, or after a
    // failure, the call does nothing.
    if (m_phase != Phase::idle && m_phase != Phase::counted)
        return;
    assign(m_phase, Phase::counting);
    assign(m_error, std::optional<QString>());
    assign(m_listingCallsSoFar, 0);

    const QDateTime now = m_now();
    const std::shared_ptr<B2Client> client = session->client();
    // The progress callback carries the generation this count is expected to get from run. Once
    // the task's generation moves on, through a new count or a cancel, stale progress is dropped
    // on the GUI thread.
    const quint64 generation = m_countTask.generation() + 1;
    // Progress reaches this runner only while it exists; the count does not keep it.
    auto progress = [runner = QPointer<BulkDeleteRunner>(this), generation](int calls) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [runner, generation, calls] {
                if (runner && runner->m_countTask.generation() == generation)
                    runner->assign(runner->m_listingCallsSoFar, calls);
            },
            Qt::QueuedConnection);
    };
    // The other accounts of the recorded jobs are named from the secret store on the worker, never here.
    const std::vector<ReplicationJob> jobs = m_jobs();
    // Every account named by a recorded job other than this one is collected once, for naming on
    // the worker.
    const QString thisAccount = session->accountID();
    QStringList otherAccounts;
    for (const ReplicationJob& job : jobs)
        for (const QString& account : {job.sourceAccountID, job.destinationAccountID})
            if (account != thisAccount && !otherAccounts.contains(account))
                otherAccounts << account;
    // The worker returns the count, the names it found and the sealed ID set together, so the
    // completion handler takes all three from one outcome.
    struct Counted {
        BulkDeleteCount count;
        QMap<QString, QString> accountNames;
        FileIDSet ids;
    };
    m_countTask.run(
        [client, scope, now, progress, otherAccounts, accountName = m_accountName](std::stop_token stop) {
            Counted counted;
            for (const QString& account : otherAccounts)
                if (const auto name = accountName(account))
                    counted.accountNames.insert(account, *name);
            BulkDeleteCount& count = counted.count;
            // A name's versions are listed together: a name is counted when it differs from the one before.
            std::optional<std::string> previousName;
            walkScope(*client, scope, stop, [&](const B2FileListPage&, std::vector<B2FileVersion>& kept) {
                ++count.listingCalls;
                progress(count.listingCalls);
                for (const B2FileVersion& entry : kept) {
                    if (entry.fileID)
                        counted.ids.add(*entry.fileID);
                    ++count.versions;
                    count.bytes += entry.contentLength;
                    // Relies on a name's versions arriving next to each other. Example: versions
                    // a, a, b give 3 versions and 2 names.
                    if (previousName != entry.fileName) {
                        ++count.names;
                        previousName = entry.fileName;
                    }
                    // A hide marker is never also counted as an unfinished upload; only start
                    // actions count as unfinished.
                    if (entry.isHideMarker())
                        ++count.hideMarkers;
                    else if (entry.action == nuvelo::B2FileAction::start)
                        ++count.unfinishedUploads;
                    if (entry.legalHold == nuvelo::B2LegalHold::on)
                        ++count.legalHolds;
                    // Only a retention ending after the count's moment refuses deletion.
                    // retainedUntil keeps the latest such end, so the message names the last day.
                    if (entry.fileRetention && entry.fileRetention->value()
                        && entry.fileRetention->value()->retainUntilTimestamp) {
                        const QDateTime until =
                            QDateTime::fromMSecsSinceEpoch(*entry.fileRetention->value()->retainUntilTimestamp, Qt::UTC);
                        if (until > now) {
                            ++count.retained;
                            if (!count.retainedUntil || until > *count.retainedUntil)
                                count.retainedUntil = until;
                        }
                    }
                }
            });
            counted.ids.seal();
            return counted;
        },
        [this, scope, session, jobs](TaskOutcome<Counted>& outcome) {
            // On failure, the earlier count, attachments and route are left as they were. Only the
            // error and phase change, and counted() is still signalled.
            if (!outcome.ok()) {
                assign(m_error, std::optional<QString>(KeyStore::errorText(outcome.error)));
                assign(m_phase, Phase::failed);
                Q_EMIT counted();
                return;
            }
            const BulkDeleteCount count = outcome.value->count;
            // These IDs are what the run will delete; anything not in them is treated as having
            // arrived later.
            m_countedIDs = outcome.value->ids;
            assign(m_count, std::optional<BulkDeleteCount>(count));
            assign(m_refusals, count.refusals());
            const QString thisAccount = session->accountID();
            assign(m_attachments, BulkDeleteAttachments::gather(scope, jobs, thisAccount, outcome.value->accountNames));
            // A key whose ID equals the account ID is taken as the master key, which lets the
            // batch route use it rather than mint a key.
            const bool master = session->key().keyID == session->accountID();
            assign(m_route, std::optional<BulkDeleteRoute>(
                                scope.bucket.isS3Enabled()
                                    ? BulkDeleteRoute::batch(master)
                                    : BulkDeleteRoute::perVersion(BulkDeleteRoute::Reason::bucketNotS3Capable)));
            // The phase turns counted only after every result is in place, and counted() is the
            // last thing signalled.
            assign(m_phase, Phase::counted);
            Q_EMIT counted();
        });
}

void BulkDeleteRunner::cancelCount()
{
    // Cancelling leaves the phase as it is, so a cancelled count can leave the runner in counting.
    m_countTask.cancel();
}

// ---- The run ----

// Where a run's changes land on the GUI thread: the runner while it exists, else an unobserved stand-in with the
// same settings and log, so that the records and log lines of a run whose sheet has gone still happen.
struct BulkDeleteRunner::Sink {
    QPointer<BulkDeleteRunner> runner;
    Settings* settings = nullptr;
    ActivityLog* log = nullptr;
    std::unique_ptr<BulkDeleteRunner> standIn;

    BulkDeleteRunner& target()
    {
        // While the runner lives, changes go to it. Afterwards, one unobserved runner is made on
        // first use, so log lines and settings changes still happen.
        if (runner)
            return *runner;
        if (!standIn)
            standIn = std::make_unique<BulkDeleteRunner>(*settings, log);
        return *standIn;
    }
};

namespace {

// The pool of the one-at-a-time deletions of every run; it lives as long as the process, like the runs.
QThreadPool& deletionPool()
{
    // Made once and never deleted. Its thread limit matches deletionsInFlight, so every concurrent
    // run shares that many one-at-a-time deletions.
    static auto* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(BulkDeleteRunner::deletionsInFlight);
        return made;
    }();
    return *pool;
}

} // namespace

// The run as one sequence on a thread of the confirmed work's pool. Its mirrors of the counters decide the run's
// own branches; every change the sheet sees travels to the runner by post, in order.
struct BulkDeleteRunner::Driver {
    std::shared_ptr<Sink> sink;
    ConfirmedWork* operations = nullptr;
    BulkDeleteScope scope;
    std::shared_ptr<B2Session> session;
    std::shared_ptr<B2Client> client;
    BulkDeleteCount count;
    BulkDeleteAttachments attachments;
    std::optional<BulkDeleteRoute> route;
    std::shared_ptr<ReplicationRemoval> replication;
    QString thisAccountID;
    QString sessionKeyID;
    // Looks up the stored secret for the session key's batch route (on this thread); none when the route
    // does not use it.
    SecretLookup secretLookup;
    // The file IDs the count listed: the only versions the run deletes (shared with the runner, not copied).
    FileIDSet counted;
    // The job records, as this thread reads and changes them.
    ReplicationJobStore store;
    // Stop, or the end of the process: either one ends the run between batches.
    std::stop_token stop;
    std::stop_source stops;
    std::optional<std::stop_callback<std::function<void()>>> byStop;
    std::optional<std::stop_callback<std::function<void()>>> byQuit;

    // Set by deleteScope from scope.logPhrase() and used in every log line of the run.
    QString phrase;
    // Set by the end the driver takes; shown once the whole run, key removal included, has ended.
    Phase endPhase = Phase::finished;
    // Versions listed during the run that the count never saw. They are left alone and reported at
    // the end.
    int arrived = 0;
    int deleted = 0;
    std::int64_t deletedBytes = 0;
    // The refusals gathered on this thread, which finish() lists and which keep a whole bucket
    // from being deleted.
    std::vector<B2BatchDeleteFailure> failures;
    // Present only while the batch route is usable. Clearing it switches the rest of the run to
    // one-at-a-time deletion.
    std::optional<nuvelo::B2Credentials> batchCredentials;
    // Set only when prepareRoute made a key. run() deletes that key after the scope, whatever the
    // end.
    std::optional<QString> mintedKeyID;

    // Thrown by throwIfStopped and turned into the cancellation error when a batch is stopped.
    // deleteScope catches it as a stopped end.
    struct Stopped {};

    void post(std::function<void(BulkDeleteRunner&)> change) const
    {
        // Each posted change holds its own reference to the Sink, so the Sink outlives this
        // driver's reference until the last post has run.
        operations->post([sink = sink, change = std::move(change)] { change(sink->target()); });
    }
    void log(int level, const QString& message, const std::optional<QString>& detail,
             const QString& category = QStringLiteral("bucket")) const
    {
        post([=](BulkDeleteRunner& r) { r.record(level, category, message, detail); });
    }

    void run()
    {
        // The sink goes on the GUI thread, with the last post or the end, never here.
        struct ReleaseSink {
            // Drops the driver's hold on the Sink when run returns, by any path, leaving only
            // posted changes and the end callback to release it.
            std::shared_ptr<Sink>& sink;
            ~ReleaseSink() { sink.reset(); }
        } release{sink};
        // Returns the minted key ID whenever a key was made, even after an error or a stop, so the
        // key is always attempted for removal.
        const std::optional<QString> keyID = deleteScope();
        if (keyID) {
            const QString name = QStringLiteral("delete-") + qs(scope.bucket.bucketName);
            try {
                // Given a default stop token, so Stop cannot cancel the key removal. A failure is
                // only logged, since the key expires by itself.
                client->deleteKey(keyID->toStdString(), std::stop_token());
                log(2, QStringLiteral("Removed key ") + name, *keyID);
            } catch (const std::exception& error) {
                log(3, QStringLiteral("Could not remove key ") + name + QStringLiteral("; it expires in a day"),
                    errorText(error));
            }
        }
    }

    std::optional<QString> deleteScope()
    {
        phrase = scope.logPhrase();
        log(3,
            (scope.isSelection() ? QStringLiteral("Deleting ") : QStringLiteral("Deleting everything in ")) + phrase,
            plain(count.versions) + QStringLiteral(" versions, ") + formattedBytes(count.bytes)
                + QStringLiteral(". This cannot be undone."));

        // Replication ties are removed before any key is made or any version deleted, so a failed
        // removal leaves the bucket untouched.
        if (!attachments.isEmpty()) {
            const QString stepText = attachments.removingStepText();
            post([stepText](BulkDeleteRunner& r) { r.assign(r.m_step, std::optional<QString>(stepText)); });
            try {
                detachReplication();
            } catch (const std::exception& error) {
                const QString text = errorText(error);
                post([text, phrase = phrase](BulkDeleteRunner& r) {
                    r.assign(r.m_error, std::optional<QString>(text));
                    r.record(4, QStringLiteral("bucket"),
                             QStringLiteral("Stopped before deleting ") + phrase
                                 + QStringLiteral(": a Migration or Replication could not be removed"),
                             text + QStringLiteral(" Nothing was deleted."));
                    r.assign(r.m_step, std::optional<QString>());
                });
                // No key exists yet at this point, so returning nothing is enough. The phase shows
                // failed once the run ends.
                endPhase = Phase::failed;
                return std::nullopt;
            }
            post([](BulkDeleteRunner& r) { r.assign(r.m_step, std::optional<QString>()); });
            // Stopped while the ties were being removed: no key is made and nothing is deleted.
            if (stop.stop_requested())
                return stoppedEnd();
        }

        // Runs after the ties are gone and before listing. A refused route only downgrades to one
        // at a time and never ends the run.
        prepareRoute();

        try {
            walk();
        } catch (const Stopped&) {
            return stoppedEnd();
        } catch (const std::exception& error) {
            // A cancellation coming from the client library counts as a stop, not a failure.
            if (nuvelo::isCancellation(error))
                return stoppedEnd();
            const QString text = errorText(error);
            post([text, deleted = deleted, phrase = phrase](BulkDeleteRunner& r) {
                r.assign(r.m_error, std::optional<QString>(text));
                r.record(4, QStringLiteral("bucket"), QStringLiteral("Stopped deleting ") + phrase + QStringLiteral(" after an error"),
                         plain(deleted) + QStringLiteral(" versions went. ") + text);
            });
            endPhase = Phase::failed;
            // An error still returns the minted key, so run() removes it.
            return mintedKeyID;
        }
        finish();
        return mintedKeyID;
    }

    std::optional<QString> stoppedEnd()
    {
        // The detail reports what went before the stop, from the driver's own counters.
        log(3, QStringLiteral("Stopped deleting ") + phrase, BulkDeleteRunner::stoppedText(deleted, deletedBytes));
        endPhase = Phase::stopped;
        return mintedKeyID;
    }

    void detachReplication()
    {
        // Replication messages are logged under their own category, not under bucket.
        const ReplicationRemoval::Report report = [this](int level, const QString& message, const QString& detail) {
            log(level, message, detail, QStringLiteral("replication"));
        };
        // The removal settles each job's record and the keys it leaves in the store itself, before the next job.
        const auto recordsChanged = [this] {
            post([](BulkDeleteRunner& r) { Q_EMIT r.m_settings.changed(ReplicationJob::storeKey); });
        };
        // Stop is looked at between jobs and never handed to a request: what was sent is B2's to answer, and a job
        // begun is taken apart to the end, so its record tells what Backblaze holds.
        const std::stop_token letFinish;
        // Local jobs are removed in full first, then this account's half of each other-account
        // job. Stop is checked only between jobs.
        for (const ReplicationJob& job : attachments.jobs) {
            if (stop.stop_requested())
                return;
            replication->removeRecordedJob(job, *client, *client, thisAccountID, store, report, letFinish);
            recordsChanged();
        }
        for (const ReplicationJob& job : attachments.otherAccountJobs) {
            if (stop.stop_requested())
                return;
            replication->removeRecordedHalf(job, *client, thisAccountID, store, report, letFinish);
            recordsChanged();
        }
        const QString bucketID = qs(scope.bucket.bucketID);
        // The configuration is cleared only if freshBucket returns true; a stop or false result
        // leaves it in place without an error.
        if (stop.stop_requested() || !replication->freshBucket(*client, bucketID, letFinish))
            return;
        // Passes no replication configuration for the bucket and no stop token, so a request once
        // sent is answered before the run goes on.
        client->updateReplication(bucketID.toStdString(), std::nullopt, std::nullopt, std::nullopt, letFinish);
        log(2, QStringLiteral("Removed the replication configuration from ") + qs(scope.bucket.bucketName),
            QStringLiteral("Anything set up in another account that pointed here is left as it is."),
            QStringLiteral("replication"));
    }

    void refuseBatchRoute(const std::optional<QString>& warning)
    {
        if (warning)
            log(3, QStringLiteral("Could not prepare the batch route, deleting one at a time"), *warning);
        // The credentials are cleared and the route shown as per-version. A missing secret gives
        // no log line, unlike a lookup that threw.
        batchCredentials.reset();
        post([](BulkDeleteRunner& r) {
            r.assign(r.m_route,
                     std::optional<BulkDeleteRoute>(BulkDeleteRoute::perVersion(BulkDeleteRoute::Reason::batchRefused)));
        });
    }

    void prepareRoute()
    {
        // Only a batch route needs preparation; a per-version route uses the session's client as
        // it is.
        if (!route || route->kind != BulkDeleteRoute::Kind::batch)
            return;
        // Without minting, the batch uses the session key itself, which needs its stored secret
        // from the lookup set in deleteScope.
        if (!route->mintsKey) {
            std::optional<QString> storedSecret;
            std::optional<QString> secretFailure;
            try {
                if (secretLookup)
                    storedSecret = secretLookup(sessionKeyID);
            } catch (...) {
                secretFailure = KeyStore::errorText(std::current_exception());
            }
            // A lookup that threw is logged as a warning, while a secret that simply is not stored
            // downgrades silently.
            if (secretFailure)
                refuseBatchRoute(secretFailure);
            else if (!storedSecret)
                refuseBatchRoute(std::nullopt);
            else
                batchCredentials = nuvelo::B2Credentials{sessionKeyID.toStdString(), storedSecret->toStdString()};
            return;
        }
        const QString bucketName = qs(scope.bucket.bucketName);
        const QString keyName = QStringLiteral("delete-") + bucketName;
        // Collects keys whose creation got no clear answer, so they can be logged if creation
        // fails.
        ExtraKeys unanswered;
        try {
            // Not cancelled by Stop: a key B2 made is known, so it is removed at the end.
            const KeyRequest request{keyName, {nuvelo::B2Capability::deleteFiles}, {scope.bucket.bucketID},
                                     std::nullopt};
            const CreatedKey made =
                createKeyOnce(*client, request, mintedKeyLifetimeSeconds, unanswered, std::stop_token());
            const nuvelo::B2CreatedApplicationKey& created = made.created;
            const QString id = qs(created.id());
            log(2, QStringLiteral("Created key ") + keyName + QStringLiteral(" for the delete"),
                id + QStringLiteral(", permits deleteFiles, restricted to ") + bucketName
                    + QStringLiteral(", expires in a day if not removed."));
            for (const KeyLogLine& line : extraKeyLogLines(keyName, made.extra, id, QStringLiteral("the delete uses")))
                log(static_cast<int>(line.level), line.message, line.detail);
            batchCredentials = nuvelo::B2Credentials{created.id(), created.applicationKey};
            // Kept so run() deletes this key once the scope is done.
            mintedKeyID = id;
        } catch (const std::exception& error) {
            // On failure, any keys of unclear fate are logged before the route falls back to one
            // at a time.
            for (const KeyLogLine& line : unansweredKeyLogLines(keyName, unanswered))
                log(static_cast<int>(line.level), line.message, line.detail);
            refuseBatchRoute(errorText(error));
        }
    }

    void throwIfStopped() const
    {
        if (stop.stop_requested())
            throw Stopped();
    }

    void walk()
    {
        // A stop that arrives after prepareRoute ends the run before any listing.
        throwIfStopped();
        // Nothing was counted, so nothing is deleted: whatever is stored now arrived since.
        if (count.versions == 0)
            return;
        walkScope(*client, scope, stop, [&](const B2FileListPage&, std::vector<B2FileVersion>& kept) {
            std::vector<B2FileVersion> finished;
            std::vector<B2FileVersion> unfinished;
            int arrivedHere = 0;
            for (B2FileVersion& entry : kept) {
                // Without a file ID, a version cannot be matched against the count, so it is
                // neither deleted nor reported as arrived.
                if (!entry.fileID)
                    continue;
                if (!counted.contains(*entry.fileID)) {
                    ++arrivedHere; // stored after the count: the user was never shown it
                    continue;
                }
                (entry.action == nuvelo::B2FileAction::start ? unfinished : finished).push_back(std::move(entry));
            }
            if (arrivedHere > 0) {
                arrived += arrivedHere;
                post([arrivedHere](BulkDeleteRunner& r) {
                    r.assign(r.m_arrivedSinceCount, r.m_arrivedSinceCount + arrivedHere);
                });
            }
            // Only finished versions go by batch. Unfinished uploads, and everything once the
            // batch is refused, go one at a time.
            if (batchCredentials && !finished.empty()) {
                try {
                    deleteInBatches(finished);
                } catch (const std::exception& error) {
                    if (nuvelo::isCancellation(error))
                        throw Stopped();
                    log(3, QStringLiteral("The batch delete was refused; deleting one at a time"), errorText(error));
                    batchCredentials.reset();
                    post([](BulkDeleteRunner& r) {
                        r.assign(r.m_route, std::optional<BulkDeleteRoute>(
                                                BulkDeleteRoute::perVersion(BulkDeleteRoute::Reason::batchRefused)));
                    });
                    // The batch may have taken effect before its answer was lost: what is gone by now counts as gone.
                    deleteOneAtATime(finished, /*afterRefusedBatch=*/true);
                }
            } else {
                deleteOneAtATime(finished, false);
            }
            // Unfinished uploads always go one at a time, even while the batch route is in use.
            deleteOneAtATime(unfinished, false);
            // Checked after each page, so a stop ends the walk before the next page is handled.
            throwIfStopped();
        });
    }

    void recordDeleted(std::int64_t versions, std::int64_t bytes, std::vector<B2BatchDeleteFailure> refused)
    {
        // The driver's own totals decide finish(); the post below mirrors them onto the runner in
        // order.
        deleted += static_cast<int>(versions);
        deletedBytes += bytes;
        failures.insert(failures.end(), refused.begin(), refused.end());
        // Adds to the runner's current values rather than setting totals, so posts from both
        // deletion paths add up in order.
        post([versions, bytes, refused = std::move(refused)](BulkDeleteRunner& r) {
            r.assign(r.m_deleted, r.m_deleted + static_cast<int>(versions));
            r.assign(r.m_deletedBytes, r.m_deletedBytes + bytes);
            if (!refused.empty()) {
                r.m_failures.insert(r.m_failures.end(), refused.begin(), refused.end());
                Q_EMIT r.changed();
            }
        });
    }

    void deleteInBatches(const std::vector<B2FileVersion>& versions)
    {
        const nuvelo::B2Credentials credentials = *batchCredentials;
        // Example: with a limit of 1000 and 2,500 versions, the batches cover 0–999, 1000–1999 and
        // 2000–2499.
        for (std::size_t first = 0; first < versions.size(); first += B2Client::deleteObjectsLimit) {
            // Checked before each batch. It is thrown as a cancellation, which walk turns into
            // Stopped.
            if (stop.stop_requested())
                throw nuvelo::B2CancellationError();
            const std::size_t end = std::min(versions.size(), first + B2Client::deleteObjectsLimit);
            std::vector<nuvelo::B2ObjectVersion> keys;
            for (std::size_t i = first; i < end; ++i)
                keys.push_back({versions[i].fileName, versions[i].fileID.value_or(std::string())});
            // Stop waits for the batch in flight: B2 may act on it whatever becomes of the answer, so it is
            // counted by what B2 answered.
            const nuvelo::B2BatchDeleteResult result =
                client->deleteObjects(keys, scope.bucket.bucketName, credentials, std::stop_token());
            // Bytes count only versions whose IDs B2 did not refuse, while the number deleted is
            // taken from B2's own answer.
            std::unordered_set<std::string> refused;
            for (const B2BatchDeleteFailure& failure : result.failures)
                refused.insert(failure.fileID);
            std::int64_t bytes = 0;
            for (std::size_t i = first; i < end; ++i)
                if (!refused.contains(versions[i].fileID.value_or(std::string())))
                    bytes += versions[i].contentLength;
            recordDeleted(result.deleted, bytes, result.failures);
        }
    }

    struct Outcome {
        const B2FileVersion* version = nullptr;
        std::optional<B2BatchDeleteFailure> failure;
        std::exception_ptr error;
    };

    // One version, classified: refusals below 500 (other than 408 and 429) are recorded; anything else ends the
    // loop. After a refused batch, a version B2 no longer has is gone.
    static Outcome deleteOneVersion(B2Client& client, const B2FileVersion& version, bool afterRefusedBatch,
                                    std::stop_token stop)
    {
        // With neither a failure nor an error, the outcome means the version was deleted.
        Outcome outcome{&version, std::nullopt, nullptr};
        try {
            client.deleteFileVersion(version.fileID.value_or(std::string()), version.fileName, false, stop);
        } catch (const nuvelo::B2Error& error) {
            const auto& api = error.apiError();
            // Example: a 403 or 404 becomes a recorded failure and the loop goes on, while a 429,
            // a 503 or a network error ends the loop.
            if (error.kind() == nuvelo::B2Error::Kind::api && api && api->status != 408 && api->status != 429
                && api->status < 500) {
                // After a refused batch, a version that is no longer present may have been deleted
                // by that batch. It then counts as deleted, bytes included.
                if (!(afterRefusedBatch && api->code == "file_not_present"))
                    outcome.failure = B2BatchDeleteFailure{version.fileName, version.fileID.value_or(std::string()),
                                                           api->code, api->message};
            } else {
                outcome.error = std::current_exception();
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    }

    // Deletions in flight are never cancelled: B2 acts on a request whatever becomes of its answer, so Stop and
    // an error only keep new ones from starting, and every answer that comes back is counted.
    void deleteOneAtATime(const std::vector<B2FileVersion>& versions, bool afterRefusedBatch)
    {
        if (versions.empty())
            return;
        struct Shared {
            std::mutex mutex;
            std::condition_variable ready;
            std::deque<Outcome> outcomes;
        };
        // Shared with the pool tasks, so a task that finishes after this function returns still
        // has somewhere to put its outcome.
        auto shared = std::make_shared<Shared>();
        int inFlight = 0;
        std::exception_ptr firstError;

        // Blocks until some deletion answers, then books it on this thread. Only the first error
        // is kept.
        auto receive = [&]() {
            Outcome outcome;
            {
                std::unique_lock lock(shared->mutex);
                shared->ready.wait(lock, [&] { return !shared->outcomes.empty(); });
                outcome = shared->outcomes.front();
                shared->outcomes.pop_front();
            }
            --inFlight;
            if (outcome.error) {
                if (!firstError)
                    firstError = outcome.error;
            } else if (outcome.failure) {
                recordDeleted(0, 0, {*outcome.failure});
            } else {
                recordDeleted(1, outcome.version->contentLength, {});
            }
        };
        // Waits for every deletion in flight before rethrowing. This keeps the borrowed version
        // references and this driver valid for as long as the tasks use them.
        auto drainAndEnd = [&](std::exception_ptr error) {
            while (inFlight > 0)
                receive();
            std::rethrow_exception(error);
        };

        const std::shared_ptr<B2Client> deletingClient = client;
        for (const B2FileVersion& version : versions) {
            if (firstError)
                drainAndEnd(firstError); // the first error ends the loop
            if (stop.stop_requested())
                drainAndEnd(std::make_exception_ptr(nuvelo::B2CancellationError()));
            // Holds at most deletionsInFlight requests open; each answer frees a slot for the next
            // version.
            while (inFlight >= deletionsInFlight && !firstError)
                receive();
            if (firstError)
                drainAndEnd(firstError);
            ++inFlight;
            // The task captures the version by reference. That stays valid because every path out
            // of this function waits for inFlight to reach zero.
            deletionPool().start([shared, deletingClient, &version, afterRefusedBatch] {
                Outcome outcome = deleteOneVersion(*deletingClient, version, afterRefusedBatch, std::stop_token());
                {
                    std::lock_guard lock(shared->mutex);
                    shared->outcomes.push_back(std::move(outcome));
                }
                shared->ready.notify_one();
            });
        }
        // On a normal finish, all remaining answers are collected, and an error from the last few
        // is still rethrown.
        while (inFlight > 0)
            receive();
        if (firstError)
            std::rethrow_exception(firstError);
    }

    void finish()
    {
        const bool whole = scope.isWholeBucket();
        QString detail = QStringLiteral("Deleted ") + grouped(deleted) + QStringLiteral(" version") + plural(deleted)
            + QStringLiteral(", ") + formattedBytes(deletedBytes) + QStringLiteral(".");
        QStringList refused;
        // Each refusal reads as name: code. The finish line keeps the first five and the log gets
        // the whole list separately.
        for (const B2BatchDeleteFailure& failure : failures)
            refused << qs(failure.fileName) + QStringLiteral(": ") + qs(failure.code);
        if (!failures.empty()) {
            detail += QLatin1Char(' ') + grouped(static_cast<qint64>(failures.size()))
                + QStringLiteral(" could not be deleted, in Backblaze's words below")
                + (whole ? QStringLiteral(", so the bucket stays.") : QStringLiteral(".")) + QLatin1Char(' ')
                + refused.mid(0, 5).join(QStringLiteral("; "));
        }
        if (arrived > 0)
            detail += QLatin1Char(' ') + BulkDeleteRunner::arrivedText(arrived);
        // The finish line is a warning when anything was refused.
        log(failures.empty() ? 3 : 4,
            QStringLiteral("Deleted ") + grouped(deleted) + QStringLiteral(" versions from ") + phrase, detail);
        if (failures.size() > 5) // the finish line keeps five; the whole list goes into the log beside it
            log(4,
                QStringLiteral("Backblaze refused to delete ") + grouped(static_cast<qint64>(failures.size()))
                    + QStringLiteral(" versions from ") + phrase,
                refused.join(QStringLiteral("; ")));

        // The bucket itself is only deleted when the scope is the whole bucket and nothing was
        // refused. Versions that arrived after the count can still make B2 refuse it.
        if (!whole || !failures.empty()) {
            endPhase = Phase::finished;
            return;
        }
        const QString bucketName = qs(scope.bucket.bucketName);
        const QString bucketID = qs(scope.bucket.bucketID);
        try {
            // B2 refuses a bucket that still holds a version: what arrived after the count keeps it.
            client->deleteBucket(scope.bucket.bucketID, std::stop_token());
        } catch (const std::exception& error) {
            const QString shown = BucketsModel::bucketDeletionFailureText(std::current_exception(), bucketName);
            const QString text = errorText(error);
            const auto* b2 = dynamic_cast<const nuvelo::B2Error*>(&error);
            // m_bucketNotEmpty is set only for B2's non-empty bucket code, telling the sheet the
            // bucket stayed because something is still stored.
            const bool notEmpty = b2 && b2->apiError() && b2->apiError()->code == "cannot_delete_non_empty_bucket";
            post([shown, text, bucketName, notEmpty](BulkDeleteRunner& r) {
                r.assign(r.m_error, std::optional<QString>(shown));
                r.assign(r.m_bucketNotEmpty, notEmpty);
                r.record(4, QStringLiteral("bucket"), QStringLiteral("Could not delete bucket ") + bucketName, text);
            });
            endPhase = Phase::failed;
            return;
        }
        // Lines for rules in other accounts that now point at the deleted bucket are built from
        // the attachments gathered at count time.
        const QStringList lines = attachments.orphanedLines(bucketName);
        post([bucketName, bucketID, lines, accountID = thisAccountID](BulkDeleteRunner& r) {
            r.assign(r.m_bucketDeleted, true);
            // The bucket's stored browser sort order for this account is removed along with the
            // bucket.
            r.m_settings.remove(browserSortKey(accountID, bucketID));
            r.record(3, QStringLiteral("bucket"), QStringLiteral("Deleted bucket ") + bucketName,
                     bucketID + QStringLiteral(". This cannot be undone."));
            if (!lines.isEmpty()) {
                r.assign(r.m_orphaned, lines);
                r.record(3, QStringLiteral("replication"), QStringLiteral("Rules elsewhere now point at a deleted bucket"),
                         BulkDeleteRunner::orphanedListText(lines));
            }
        });
        endPhase = Phase::finished;
    }
};

void BulkDeleteRunner::deleteScope(const BulkDeleteScope& scope, std::shared_ptr<B2Session> session,
                                   std::function<void()> onEnded)
{
    // Deleting needs a finished count with no retention or legal-hold refusals; otherwise the call
    // does nothing.
    if (m_phase != Phase::counted || !m_refusals.empty() || !m_count)
        return;
    assign(m_phase, Phase::deleting);
    assign(m_error, std::optional<QString>());

    auto sink = std::make_shared<Sink>();
    sink->runner = this;
    sink->settings = &m_settings;
    sink->log = m_log;
    auto driver = std::make_shared<Driver>();
    driver->sink = sink;
    driver->operations = &ConfirmedWork::shared();
    driver->scope = scope;
    driver->session = session;
    driver->client = session->client();
    driver->count = *m_count;
    // The ID set from the count, which limits the run to versions the user was shown.
    driver->counted = m_countedIDs;
    driver->store = ReplicationJobStore::of(m_settings);
    driver->attachments = m_attachments;
    driver->route = m_route;
    driver->replication = m_replication;
    driver->thisAccountID = session->accountID();
    driver->sessionKeyID = session->key().keyID;
    // Read where the route is prepared, on the driver thread: the secret store may be slow or ask to unlock.
    if (m_route && m_route->kind == BulkDeleteRoute::Kind::batch && !m_route->mintsKey)
        driver->secretLookup = m_secret;
    // Each run gets a fresh stop source, so a stop requested on an earlier run cannot end this
    // one.
    m_runStop = std::stop_source();
    const auto stopRun = [stops = driver->stops]() mutable { stops.request_stop(); };
    driver->byStop.emplace(m_runStop.get_token(), stopRun);
    // Quitting the application stops the run the same way Stop does, through the same stop source.
    driver->byQuit.emplace(driver->operations->quitToken(), stopRun);
    // The driver reads only its own source's token, so both triggers are checked the same way
    // between batches.
    driver->stop = driver->stops.get_token();
    assign(m_running, true);
    const ConfirmedWork::Kind kind =
        scope.isWholeBucket() ? ConfirmedWork::Kind::bucketDeletion : ConfirmedWork::Kind::fileDeletion;
    // The run goes on ConfirmedWork's threads. The end callback comes after every post the run
    // made, key removal included.
    driver->operations->start(
        kind, [driver] { driver->run(); },
        [driver, sink, onEnded = std::move(onEnded)](std::exception_ptr error) {
            // Behind every post of the run: the end shows only now, after the removal of a key the run made.
            if (BulkDeleteRunner* r = sink->runner.data()) {
                // The phase comes from the driver's own end, unless run threw, which always shows
                // as failed.
                Phase phase = driver->endPhase;
                if (error) {
                    phase = Phase::failed;
                    r->assign(r->m_error, std::optional<QString>(KeyStore::errorText(error)));
                }
                r->assign(r->m_phase, phase);
                r->assign(r->m_running, false);
                Q_EMIT r->ended();
            }
            // onEnded is called even when the runner is gone.
            if (onEnded)
                onEnded();
        });
}

void BulkDeleteRunner::stop()
{
    // Stop only has an effect while a run is in progress. A count is cancelled with cancelCount
    // instead.
    if (m_running)
        m_runStop.request_stop();
}
