#include "ReplicationRunner.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "BackgroundTask.h"
#include "BucketsModel.h"
#include "KeyCreation.h"
#include "KeyStore.h"
#include "ReplicationCopy.h"
#include "Settings.h"

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

using nuvelo::B2Error;
using nuvelo::B2LogLevel;
using nuvelo::B2ReplicationConfiguration;
using nuvelo::B2ReplicationDestination;
using nuvelo::B2ReplicationRule;
using nuvelo::B2ReplicationSource;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string s(const QString& text)
{
    return text.toStdString();
}

QString plural(qsizetype count, const QString& noun)
{
    return QString::number(count) + QLatin1Char(' ') + noun + (count == 1 ? QString() : QStringLiteral("s"));
}

bool isRevisionConflict(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const B2Error& e) {
        return e.apiError() && e.apiError()->status == 409 && e.apiError()->code == "conflict";
    } catch (...) {
        return false;
    }
}

std::string apiCode(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const B2Error& e) {
        return e.apiError() ? e.apiError()->code : std::string();
    } catch (...) {
        return {};
    }
}

std::map<std::string, std::string> mappingOf(const std::optional<B2ReplicationConfiguration>& configuration)
{
    if (configuration && configuration->asReplicationDestination)
        return configuration->asReplicationDestination->sourceToDestinationKeyMapping;
    return {};
}

std::optional<B2ReplicationDestination> destinationPart(std::map<std::string, std::string> mapping)
{
    if (mapping.empty())
        return std::nullopt;
    return B2ReplicationDestination{std::move(mapping)};
}

std::optional<B2ReplicationSource> sourcePartOf(const std::optional<B2ReplicationConfiguration>& configuration)
{
    return configuration ? configuration->asReplicationSource : std::nullopt;
}

std::optional<B2ReplicationDestination> destinationPartOf(const std::optional<B2ReplicationConfiguration>& configuration)
{
    return configuration ? configuration->asReplicationDestination : std::nullopt;
}

void refuseSameNamedRule(const std::optional<B2ReplicationConfiguration>& configuration, const QString& ruleName)
{
    if (const auto part = sourcePartOf(configuration))
        for (const auto& rule : part->replicationRules)
            if (q(rule.replicationRuleName) == ruleName)
                throw ReplicationRuleConflict(ruleName);
}

// Keys the set-ups running in this process ask for, by job id: the bucket, the name and, once B2 has answered, the
// key's ID. Every set-up names its keys alike, so a key of one name may be another job's, made but not yet mapped.
struct KeyAsked {
    QString jobID;
    std::string bucketID;
    QString name;
    std::string keyID; // empty while the answer is on its way
};

std::mutex& keysAskedMutex()
{
    static std::mutex m;
    return m;
}

std::vector<KeyAsked>& keysAskedNow()
{
    static std::vector<KeyAsked> asked;
    return asked;
}

void noteKeyAsked(const QString& jobID, const std::string& bucketID, const QString& name, const std::string& keyID)
{
    const std::lock_guard lock(keysAskedMutex());
    for (KeyAsked& asked : keysAskedNow())
        if (asked.jobID == jobID && asked.bucketID == bucketID && asked.name == name) {
            asked.keyID = keyID;
            return;
        }
    keysAskedNow().push_back({jobID, bucketID, name, keyID});
}

// What looking for a key by its name did.
struct AskedKeys {
    std::vector<std::string> deleted;
    // Keys that may be the job's or not: left where they are, for the caller to name.
    std::vector<nuvelo::B2ApplicationKey> undecided;
    // Some were left only because another set-up here still waits for a key of that name: once it has its answer,
    // a look-up can tell them apart.
    bool waiting = false;
    // Left because more were found than tries of the request that may have made one: another program made one.
    bool moreThanTries = false;
};

// Looks for the keys named `keyName`, made for `bucketID` alone with exactly `capabilities`, that a set-up asked for
// and whose IDs it never learnt (the answer was lost, or it came after a request sent again had made another). Such
// a key is the job's, and is deleted, only when it is not among `before` (the keys of that name there were before
// the set-up asked), not in `inUse` (what a bucket's setting, another record or the job itself names) and not the
// answer another set-up here was given, and only while there are no more such keys than `tries`, the tries of the
// request that may have made one. When that cannot be told (no list of what was there before; another set-up here
// still waits for a key of that name; more keys than tries) every such key is left and returned as undecided.
// Throws the first failing request's error.
AskedKeys deleteAskedKeys(nuvelo::B2Client& client, const QString& keyName, const std::string& bucketID,
                          const std::unordered_set<nuvelo::B2Capability>& capabilities,
                          const std::optional<QStringList>& before, int tries, const QSet<QString>& inUse,
                          const QString& askingJob, std::stop_token stop)
{
    QSet<QString> others;
    bool othersWaiting = false;
    {
        const std::lock_guard lock(keysAskedMutex());
        for (const KeyAsked& asked : keysAskedNow()) {
            if (asked.jobID == askingJob || asked.bucketID != bucketID || asked.name != keyName)
                continue;
            if (asked.keyID.empty())
                othersWaiting = true;
            else
                others.insert(q(asked.keyID));
        }
    }
    AskedKeys result;
    // A key among `before` was there before the set-up asked: someone else's.
    std::vector<nuvelo::B2ApplicationKey> found = keysMatching(
        client, KeyRequest{keyName, capabilities, {bucketID}, std::nullopt}, before, inUse + others, stop);
    if (found.empty())
        return result;
    if (!before || othersWaiting || std::ssize(found) > tries) {
        result.waiting = othersWaiting;
        result.moreThanTries = before && !othersWaiting;
        result.undecided = std::move(found);
        return result;
    }
    for (const auto& key : found) {
        client.deleteKey(key.applicationKeyID, stop);
        result.deleted.push_back(key.applicationKeyID);
    }
    return result;
}

const QString undecidedKeyMessage = QStringLiteral("Left a key this job may not have made");

// A key found by the job's key name that cannot be told the job's: its name, ID and what it can reach, and why
// when more such keys were found than the job's request may have made.
QString undecidedKeyDetail(const nuvelo::B2ApplicationKey& key, const QString& bucketName, bool moreThanTries)
{
    return q(key.keyName) + QStringLiteral(", ") + q(key.applicationKeyID) + QStringLiteral(", permits ") +
           capabilityList(key.capabilities) + QStringLiteral(", restricted to ") + bucketName +
           (moreThanTries ? QStringLiteral(". Backblaze holds more keys of this name made since the job asked for one "
                                           "than tries of that request, so another program made one meanwhile, and "
                                           "Ferrowind cannot tell whether it made this key: remove it in Application "
                                           "Keys if nothing uses it.")
                          : QStringLiteral(". Ferrowind cannot tell whether it made this key: remove it in Application "
                                           "Keys if nothing uses it."));
}

// The keys a record knows by the IDs B2 gave: a look-up by name leaves them to the steps that delete them by ID.
QSet<QString> keysKnownTo(const ReplicationJob& job)
{
    QSet<QString> keys;
    if (!job.sourceKeyID.isEmpty())
        keys.insert(job.sourceKeyID);
    if (!job.destinationKeyID.isEmpty())
        keys.insert(job.destinationKeyID);
    return keys;
}

// The keys the records of the jobs other than `jobID` name as theirs.
QSet<QString> keysOfOtherRecords(const QMap<QString, ReplicationJob>& jobs, const QString& jobID)
{
    QSet<QString> keys;
    for (const ReplicationJob& job : jobs)
        if (job.id() != jobID)
            keys += keysKnownTo(job);
    return keys;
}

// The keys a bucket's setting names: the source key its rules copy with and every key its mapping writes with.
QSet<QString> keysNamedBy(const std::optional<B2ReplicationSource>& source,
                          const std::optional<B2ReplicationDestination>& destination)
{
    QSet<QString> keys;
    if (source)
        keys.insert(q(source->sourceApplicationKeyID));
    if (destination)
        for (const auto& [from, to] : destination->sourceToDestinationKeyMapping)
            keys.insert(q(to));
    return keys;
}

QSet<QString> keysNamedBy(const std::optional<B2ReplicationConfiguration>& configuration)
{
    return keysNamedBy(sourcePartOf(configuration), destinationPartOf(configuration));
}

// Set-ups running in this process, by job id.
std::mutex& settingUpMutex()
{
    static std::mutex m;
    return m;
}

QSet<QString>& settingUpIDs()
{
    static QSet<QString> ids;
    return ids;
}

// One set-up or removal per source bucket at a time, process-wide: they share the bucket's one source key, and
// which rules use it is read and changed in one turn.
class SourceBucketTurn {
public:
    explicit SourceBucketTurn(QString bucketID) : m_bucketID(std::move(bucketID))
    {
        std::unique_lock lock(mutex());
        freed().wait(lock, [this] { return !busy().contains(m_bucketID); });
        busy().insert(m_bucketID);
    }
    ~SourceBucketTurn()
    {
        {
            const std::lock_guard lock(mutex());
            busy().remove(m_bucketID);
        }
        freed().notify_all();
    }
    SourceBucketTurn(const SourceBucketTurn&) = delete;
    SourceBucketTurn& operator=(const SourceBucketTurn&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& freed()
    {
        static std::condition_variable c;
        return c;
    }
    static QSet<QString>& busy()
    {
        static QSet<QString> set;
        return set;
    }
    QString m_bucketID;
};

} // namespace

ReplicationSettingUnreadable::ReplicationSettingUnreadable(const QString& bucket)
    : std::runtime_error(
          s(QStringLiteral("Ferrowind cannot read the replication settings of %1, so it will not change them. The key "
                           "needs readBucketReplications.")
                .arg(bucket)))
{
}

ReplicationRuleConflict::ReplicationRuleConflict(const QString& ruleName)
    : std::runtime_error(s(QStringLiteral("A rule named ") + ruleName + QStringLiteral(" already exists on this bucket.")))
{
}

// ---- Work that must reach a safe point before the process ends

// What a running operation uses off the GUI thread: posts to the GUI thread for state, log and store, in order.
struct ReplicationRunner::Context {
    QPointer<ReplicationRunner> runner;
    QPointer<ActivityLog> log;
    QPointer<Settings> settings;
    ReplicationJobStore store;
    ConfirmedWork* operations = nullptr;
    std::stop_token stop;

    // The records changed on the pool: whoever shows them reads them again.
    void storeChanged() const
    {
        onGui([settings = settings] {
            if (settings)
                Q_EMIT settings->changed(ReplicationJob::storeKey);
        });
    }
    // The job's record has gone: the runner no longer holds it as its job.
    void forgotten(const QString& jobID) const
    {
        storeChanged();
        withRunner([jobID](ReplicationRunner& runner) {
            if (runner.m_job && runner.m_job->id() == jobID)
                runner.setJob(std::nullopt);
        });
    }

    void onGui(std::function<void()> work) const { operations->post(std::move(work)); }
    void withRunner(std::function<void(ReplicationRunner&)> work) const
    {
        onGui([runner = runner, work = std::move(work)] {
            if (runner)
                work(*runner);
        });
    }
    void record(B2LogLevel level, const QString& message, const std::optional<QString>& detail = std::nullopt) const
    {
        onGui([log = log, level, message, detail] {
            if (log)
                log->record(level, QStringLiteral("replication"), message, detail);
        });
    }
    ReplicationRemoval::Report reporter() const
    {
        return [this](int level, const QString& message, const QString& detail) {
            record(B2LogLevel(level), message, detail.isEmpty() ? std::nullopt : std::optional(detail));
        };
    }
    void notice(const QString& message, const std::optional<QString>& detail = std::nullopt) const
    {
        record(B2LogLevel::notice, message, detail);
    }
};

QString ReplicationRunner::stepRawValue(Step step)
{
    switch (step) {
    case Step::creatingBucket: return QStringLiteral("creatingBucket");
    case Step::mintingDestinationKey: return QStringLiteral("mintingDestinationKey");
    case Step::mintingSourceKey: return QStringLiteral("mintingSourceKey");
    case Step::configuringDestination: return QStringLiteral("configuringDestination");
    case Step::configuringSource: return QStringLiteral("configuringSource");
    case Step::saving: return QStringLiteral("saving");
    }
    return {};
}

ReplicationRunner::ReplicationRunner(Settings& settings, ActivityLog* log, QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log)
{
}

ReplicationRunner::~ReplicationRunner() = default;

void ReplicationRunner::setStep(std::optional<Step> step)
{
    if (m_step == step)
        return;
    m_step = step;
    Q_EMIT stepChanged();
}

void ReplicationRunner::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void ReplicationRunner::setJob(std::optional<ReplicationJob> job)
{
    if (m_job == job)
        return;
    m_job = std::move(job);
    Q_EMIT jobChanged();
}

void ReplicationRunner::setDestinationNameConflict(bool conflict)
{
    if (m_destinationNameConflict == conflict)
        return;
    m_destinationNameConflict = conflict;
    Q_EMIT destinationNameConflictChanged();
}

void ReplicationRunner::start(std::optional<ConfirmedWork::Kind> kind, std::function<void(Context&)> work,
                              Completion done)
{
    auto context = std::make_shared<Context>();
    context->runner = this;
    context->log = m_log;
    context->settings = &m_settings;
    context->store = ReplicationJobStore::of(m_settings);
    context->operations = &ConfirmedWork::shared();
    context->operations->start(kind, [context, work = std::move(work)] { work(*context); }, std::move(done));
}

ReplicationRunner::FreshBucket ReplicationRunner::freshBucket(nuvelo::B2Client& client, const std::string& bucketID,
                                                              std::stop_token stop)
{
    FreshBucket fresh;
    for (const auto& bucket : client.listBuckets(std::nullopt, stop)) {
        if (bucket.bucketID != bucketID)
            continue;
        fresh.revision = bucket.revision;
        fresh.bucketName = q(bucket.bucketName);
        if (bucket.replication) {
            if (!bucket.replication->isReadable())
                throw ReplicationSettingUnreadable(fresh.bucketName);
            fresh.configuration = bucket.replication->configuration();
        }
        break;
    }
    return fresh;
}

ReplicationRunner::FreshBucket ReplicationRunner::updateFresh(nuvelo::B2Client& client, const std::string& bucketID,
                                                              const UpdateBuilder& build, std::stop_token stop)
{
    for (int attempt = 0;; ++attempt) {
        FreshBucket fresh = freshBucket(client, bucketID, stop);
        const std::optional<Halves> halves = build(fresh);
        if (!halves)
            return fresh;
        try {
            client.updateReplication(bucketID, halves->source, halves->destination, fresh.revision, stop);
            return fresh;
        } catch (...) {
            // Someone changed the bucket between the read and the update: build again on what is there now.
            if (attempt > 0 || !isRevisionConflict(std::current_exception()))
                throw;
        }
    }
}

QString ReplicationRunner::runningTime(qint64 seconds)
{
    const qint64 minutes = std::max<qint64>(seconds, 0) / 60;
    const qint64 parts[] = {minutes / (24 * 60), minutes / 60 % 24, minutes % 60};
    const char* units[] = {"d", "h", "m"};
    QStringList shown;
    for (int i = 0; i < 3 && shown.size() < 2; ++i)
        if (parts[i] != 0)
            shown << QString::number(parts[i]) + QLatin1String(units[i]);
    return shown.isEmpty() ? QStringLiteral("0m") : shown.join(QLatin1Char(' '));
}

// ---- Set-up ----

QString ReplicationRunner::setUpQuitParagraph()
{
    return QStringLiteral(
        "A replication being set up has made part of its rule, keys and mapping at Backblaze. Ferrowind finishes "
        "setting it up and saves the job's record before it closes, so the job can still be finished or removed "
        "here.");
}

void ReplicationRunner::run(const ReplicationPlan& plan, std::shared_ptr<B2Session> source,
                            std::shared_ptr<B2Session> destination, Completion done)
{
    if (m_step) {
        const auto refused = std::make_exception_ptr(std::runtime_error("This job is already being set up."));
        if (done)
            QMetaObject::invokeMethod(this, [done, refused] { done(refused); }, Qt::QueuedConnection);
        return;
    }
    setError(std::nullopt);
    setDestinationNameConflict(false);
    if (!m_undo.isEmpty()) {
        m_undo.clear();
        Q_EMIT undoChanged();
    }
    // Claimed now, so that a second run refuses before the first one's work has started.
    setStep(plan.destination.isNew() ? Step::creatingBucket : Step::mintingSourceKey);

    start(ConfirmedWork::Kind::setUp, [plan, source, destination](Context& context) {
        // Whether the bucket's source key is reused is read in this turn, so a removal cannot delete it meanwhile.
        const SourceBucketTurn turn(plan.sourceBucketID);
        auto& sourceClient = *source->client();
        auto& destinationClient = *destination->client();
        const QString destinationName = plan.destination.name();
        const QString ruleName = plan.ruleName();
        std::vector<UndoEntry> undo;
        std::optional<Step> current;
        const auto setStep = [&](Step step) {
            current = step;
            context.withRunner([step](ReplicationRunner& runner) { runner.setStep(step); });
        };
        const auto addUndo = [&](const QString& label, std::function<void(std::stop_token)> action) {
            undo.push_back({label, action});
            context.withRunner([label, action](ReplicationRunner& runner) {
                runner.m_undo.append({label, action});
                Q_EMIT runner.undoChanged();
            });
        };

        // The record of intent, written before anything is made at Backblaze and kept up to date after each step,
        // so that whatever this set-up made is on record even if the process ends before the set-up does.
        ReplicationJob record;
        record.intent = plan.intent;
        record.sourceAccountID = plan.sourceAccountID;
        record.sourceBucketID = plan.sourceBucketID;
        record.sourceBucketName = plan.sourceBucketName;
        record.destinationAccountID = plan.destinationAccountID;
        record.destinationBucketID = plan.destination.existingBucketID().value_or(QString());
        record.destinationBucketName = destinationName;
        record.mintedSourceKey = false;
        record.mintedDestinationKey = false;
        record.ruleName = ruleName;
        record.fileNamePrefix = plan.scope.rulePrefix();
        record.startedAt = QDateTime::currentDateTimeUtc();
        const QString jobID = record.id();
        bool recorded = false;
        const auto keepRecord = [&] {
            context.store.edit([&](QMap<QString, ReplicationJob>& jobs) {
                jobs.insert(jobID, record);
                return true;
            });
            context.storeChanged();
        };
        struct SettingUp {
            QString id;
            explicit SettingUp(QString jobID) : id(std::move(jobID))
            {
                const std::lock_guard lock(settingUpMutex());
                settingUpIDs().insert(id);
            }
            ~SettingUp()
            {
                {
                    const std::lock_guard lock(keysAskedMutex());
                    std::erase_if(keysAskedNow(), [&](const KeyAsked& asked) { return asked.jobID == id; });
                }
                const std::lock_guard lock(settingUpMutex());
                settingUpIDs().remove(id);
            }
        };
        std::optional<SettingUp> settingUp;

        // Makes the key of one end. Before asking, the record names the key and the keys of that name B2 holds
        // then: should no answer come, the key is told from the others by not being among them. A request sent
        // again after its answer was lost (or a 5xx in its place) may make a key each time; the ones besides the key
        // B2 answered with are deleted here, at most one for each such try.
        const auto mintKey = [&](bool sourceEnd, const std::shared_ptr<nuvelo::B2Client>& owner,
                                 const QString& keyName, const std::string& bucketID,
                                 const QString& bucketName) -> std::string {
            nuvelo::B2Client& client = *owner;
            const auto& capabilities = sourceEnd ? ReplicationPlan::sourceKeyCapabilities()
                                                 : ReplicationPlan::destinationKeyCapabilities();
            QString& asked = sourceEnd ? record.askedSourceKeyName : record.askedDestinationKeyName;
            std::optional<QStringList>& before =
                sourceEnd ? record.sourceKeysBeforeAsking : record.destinationKeysBeforeAsking;
            int& tries = sourceEnd ? record.askedSourceKeyTries : record.askedDestinationKeyTries;
            const QString end = sourceEnd ? QStringLiteral("source") : QStringLiteral("destination");
            // A key that may make keys but not list them has no list: the set-up goes on, and a key of this name
            // found later cannot be told the job's.
            before = keyIDsBeforeAsking(client, keyName, context.stop);
            asked = keyName;
            tries = 1;
            keepRecord();
            noteKeyAsked(jobID, bucketID, keyName, {});
            nuvelo::B2CreatedApplicationKey created;
            try {
                created = client.createKey(s(keyName), capabilities, {bucketID}, std::nullopt, std::nullopt,
                                           context.stop);
            } catch (...) {
                // Every try whose answer was lost may have made a key, whatever the last one was answered: the name
                // stays on record with their count for the undo to look; without such a try B2 made nothing.
                tries = nuvelo::lostTries(std::current_exception());
                if (tries == 0) {
                    asked.clear();
                    before.reset();
                    tries = 1;
                }
                keepRecord();
                throw;
            }
            const std::string keyID = created.key.applicationKeyID;
            noteKeyAsked(jobID, bucketID, keyName, keyID);
            (sourceEnd ? record.sourceKeyID : record.destinationKeyID) = q(keyID);
            (sourceEnd ? record.mintedSourceKey : record.mintedDestinationKey) = true;
            keepRecord();
            addUndo(QStringLiteral("delete the ") + end + QStringLiteral(" key ") + keyName,
                    [owner, keyID](std::stop_token stop) { owner->deleteKey(keyID, stop); });
            context.notice(QStringLiteral("Created ") + end + QStringLiteral(" key ") + keyName,
                           q(keyID) + QStringLiteral(", permits ") + capabilityList(capabilities) +
                               QStringLiteral(", restricted to ") + bucketName + QLatin1Char('.'));
            if (!before || created.lostTries == 0) {
                // No try whose answer was lost, so no second key; or nothing to tell one by, nor a way to list it.
                asked.clear();
                before.reset();
                keepRecord();
                return keyID;
            }
            tries = created.lostTries;
            keepRecord();
            try {
                const AskedKeys extra =
                    deleteAskedKeys(client, keyName, bucketID, capabilities, before, tries,
                                    keysKnownTo(record) + keysOfOtherRecords(context.store.load(), jobID), jobID,
                                    context.stop);
                for (const auto& id : extra.deleted)
                    context.notice(extraKeyDeletedMessage(keyName),
                                   extraKeyDeletedDetail(q(id), q(keyID), QStringLiteral("this job uses")));
                if (!extra.waiting) {
                    for (const auto& key : extra.undecided)
                        context.record(B2LogLevel::warning, undecidedKeyMessage,
                                       undecidedKeyDetail(key, bucketName, extra.moreThanTries));
                    asked.clear();
                    before.reset();
                    tries = 1;
                    keepRecord();
                }
                // Otherwise the name stays on record, and removing the job tells the keys apart once the other
                // set-up has its answer.
            } catch (...) {
                // The name stays on record: removing the job looks again.
                context.record(B2LogLevel::warning, QStringLiteral("Could not look for a second key ") + keyName,
                               KeyStore::errorText(std::current_exception()) +
                                   QStringLiteral(" Removing the job looks for it again."));
            }
            return keyID;
        };

        context.notice(QStringLiteral("Setting up %1 from %2 to %3")
                           .arg(intentRawValue(plan.intent), plan.sourceBucketName, destinationName),
                       QStringLiteral("Rule ") + ruleName + QStringLiteral(", ") +
                           (plan.includeExistingFiles ? QStringLiteral("including files already in the bucket.")
                                                      : QStringLiteral("new uploads only.")));
        try {
            refuseSameNamedRule(freshBucket(sourceClient, s(plan.sourceBucketID), context.stop).configuration, ruleName);
            // A set-up of the same job elsewhere in this process held this bucket's turn and has ended; its record,
            // if it kept one, is what refuses this one below.
            settingUp.emplace(jobID);
            bool taken = false;
            context.store.edit([&](QMap<QString, ReplicationJob>& jobs) {
                taken = jobs.contains(jobID);
                if (!taken)
                    jobs.insert(jobID, record);
                return !taken;
            });
            if (taken)
                throw std::runtime_error(s(QStringLiteral("A job with the rule ") + ruleName +
                                           QStringLiteral(" is still recorded for this bucket. Remove it in the jobs "
                                                          "list first.")));
            recorded = true;
            context.storeChanged();

            std::string destinationBucketID = s(plan.destination.existingBucketID().value_or(QString()));
            if (plan.destination.isNew()) {
                setStep(Step::creatingBucket);
                const auto created = destinationClient.createBucket(s(destinationName), nuvelo::B2BucketType::allPrivate,
                                                                    {}, {}, false, context.stop);
                destinationBucketID = created.bucketID;
                record.destinationBucketID = q(destinationBucketID);
                keepRecord();
                addUndo(QStringLiteral("delete the bucket it created, ") + destinationName,
                        [client = destination->client(), id = created.bucketID](std::stop_token stop) {
                            client->deleteBucket(id, stop);
                        });
                context.notice(QStringLiteral("Created destination bucket ") + destinationName,
                               QStringLiteral("Private, in the destination account's own region."));
            }

            setStep(Step::mintingSourceKey);
            const FreshBucket sourceRead = freshBucket(sourceClient, s(plan.sourceBucketID), context.stop);
            refuseSameNamedRule(sourceRead.configuration, ruleName);
            const auto sourcePart = sourcePartOf(sourceRead.configuration);
            std::string sourceKeyID;
            if (sourcePart && !sourcePart->replicationRules.empty()) {
                sourceKeyID = sourcePart->sourceApplicationKeyID;
                record.sourceKeyID = q(sourceKeyID);
                keepRecord();
                context.notice(QStringLiteral("Reusing the source key already on ") + plan.sourceBucketName,
                               q(sourceKeyID) + QStringLiteral(". Backblaze holds one source key per bucket, shared by "
                                                               "every rule on it."));
            } else {
                sourceKeyID = mintKey(true, source->client(), QStringLiteral("repl-") + plan.sourceBucketName,
                                      s(plan.sourceBucketID), plan.sourceBucketName);
            }

            setStep(Step::mintingDestinationKey);
            const FreshBucket destinationRead = freshBucket(destinationClient, destinationBucketID, context.stop);
            const auto mapping = mappingOf(destinationRead.configuration);
            std::string destinationKeyID;
            if (const auto found = mapping.find(sourceKeyID); found != mapping.end()) {
                destinationKeyID = found->second;
                record.destinationKeyID = q(destinationKeyID);
                keepRecord();
                context.notice(QStringLiteral("Reusing the destination key already mapped on ") + destinationName,
                               q(destinationKeyID) + QStringLiteral(", mapped from ") + q(sourceKeyID) +
                                   QLatin1Char('.'));
            } else {
                destinationKeyID = mintKey(false, destination->client(), QStringLiteral("repl-") + destinationName,
                                           destinationBucketID, destinationName);

                setStep(Step::configuringDestination);
                std::size_t mapped = 0;
                updateFresh(
                    destinationClient, destinationBucketID,
                    [&](const FreshBucket& fresh) -> std::optional<Halves> {
                        auto newMapping = mappingOf(fresh.configuration);
                        newMapping[sourceKeyID] = destinationKeyID;
                        mapped = newMapping.size();
                        return Halves{sourcePartOf(fresh.configuration), destinationPart(newMapping)};
                    },
                    context.stop);
                addUndo(QStringLiteral("remove the destination mapping on ") + destinationName,
                        [client = destination->client(), bucketID = destinationBucketID, sourceKeyID,
                         destinationKeyID](std::stop_token stop) {
                            // Takes off only this set-up's own entry, keeping whatever else arrived meanwhile.
                            updateFresh(
                                *client, bucketID,
                                [&](const FreshBucket& fresh) -> std::optional<Halves> {
                                    auto restored = mappingOf(fresh.configuration);
                                    const auto entry = restored.find(sourceKeyID);
                                    if (entry == restored.end() || entry->second != destinationKeyID)
                                        return std::nullopt;
                                    restored.erase(entry);
                                    return Halves{sourcePartOf(fresh.configuration), destinationPart(restored)};
                                },
                                stop);
                        });
                context.notice(QStringLiteral("Configured ") + destinationName + QStringLiteral(" to accept the copies"),
                               plural(qsizetype(mapped), QStringLiteral("source key")) + QStringLiteral(" mapped."));
            }

            setStep(Step::configuringSource);
            updateFresh(
                sourceClient, s(plan.sourceBucketID),
                [&](const FreshBucket& fresh) -> std::optional<Halves> {
                    // The wizard checked an older listing: a rule of this name made since is not this job's.
                    refuseSameNamedRule(fresh.configuration, ruleName);
                    std::vector<B2ReplicationRule> rules;
                    if (const auto part = sourcePartOf(fresh.configuration))
                        rules = part->replicationRules;
                    rules.push_back(plan.rule(q(destinationBucketID), ReplicationPlan::nextPriority(rules)));
                    return Halves{B2ReplicationSource{rules, sourceKeyID}, destinationPartOf(fresh.configuration)};
                },
                context.stop);
            const QString scopeText = plan.scope.isEverything()
                                          ? QStringLiteral("Everything")
                                          : plan.scope.rulePrefix() + QStringLiteral(" and everything beneath it");
            context.notice(QStringLiteral("Configured ") + plan.sourceBucketName + QStringLiteral(" to send to ") +
                               destinationName,
                           QStringLiteral("Rule ") + ruleName + QStringLiteral(", ") + scopeText.toLower() +
                               QStringLiteral(". ") +
                               (plan.includeExistingFiles
                                    ? QStringLiteral("Files already here are swept once a day at midnight UTC; new "
                                                     "uploads go within minutes.")
                                    : QStringLiteral("New uploads only, within minutes of arriving.")));

            setStep(Step::saving);
            record.startedAt = QDateTime::currentDateTimeUtc();
            keepRecord();
            context.withRunner([job = record](ReplicationRunner& runner) {
                runner.setJob(job);
                runner.setStep(std::nullopt);
            });
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            bool undone = true;
            // A key asked for whose answer never came may be at B2 all the same, the newest thing made: it is
            // looked for by its name and deleted first, when it was not there before it was asked for. What the
            // bucket's setting or a record names is never taken. `looked` holds each end's look-up that deleted a
            // key or failed: its undo label, and its error.
            std::vector<std::pair<QString, std::exception_ptr>> looked;
            QStringList undecided;
            const auto deleteAsked = [&](QString& name, std::optional<QStringList>& before, int& tries,
                                         nuvelo::B2Client& client,
                                         const std::string& bucketID, const QString& bucketName,
                                         const std::unordered_set<nuvelo::B2Capability>& capabilities, bool sourceEnd) {
                if (name.isEmpty())
                    return;
                const QString label = (sourceEnd ? QStringLiteral("delete the source key ")
                                                 : QStringLiteral("delete the destination key ")) +
                                      name;
                try {
                    const auto fresh = freshBucket(client, bucketID, context.stop).configuration;
                    const QSet<QString> inUse =
                        keysNamedBy(fresh) + keysKnownTo(record) + keysOfOtherRecords(context.store.load(), jobID);
                    const AskedKeys found =
                        deleteAskedKeys(client, name, bucketID, capabilities, before, tries, inUse, jobID,
                                        context.stop);
                    if (found.waiting) {
                        // The name stays on record: removing the job tells the keys apart.
                        looked.emplace_back(label, std::make_exception_ptr(std::runtime_error(
                                                       "Another set-up is waiting for a key of that name.")));
                        undone = false;
                        return;
                    }
                    if (!found.deleted.empty())
                        looked.emplace_back(label, nullptr);
                    for (const auto& key : found.undecided)
                        undecided << undecidedKeyDetail(key, bucketName, found.moreThanTries);
                    name.clear();
                    before.reset();
                    tries = 1;
                } catch (...) {
                    looked.emplace_back(label, std::current_exception());
                    undone = false;
                }
            };
            deleteAsked(record.askedDestinationKeyName, record.destinationKeysBeforeAsking,
                        record.askedDestinationKeyTries, destinationClient, s(record.destinationBucketID),
                        destinationName, ReplicationPlan::destinationKeyCapabilities(), false);
            deleteAsked(record.askedSourceKeyName, record.sourceKeysBeforeAsking, record.askedSourceKeyTries,
                        sourceClient, s(plan.sourceBucketID), plan.sourceBucketName,
                        ReplicationPlan::sourceKeyCapabilities(), true);
            if (!undo.empty() || !looked.empty() || !undecided.empty()) {
                context.record(B2LogLevel::warning, QStringLiteral("Replication setup failed, undoing what it created"),
                               KeyStore::errorText(error));
                for (const auto& [label, failure] : looked) {
                    if (failure)
                        context.record(B2LogLevel::warning, QStringLiteral("Could not undo: ") + label,
                                       KeyStore::errorText(failure));
                    else
                        context.notice(QStringLiteral("Undo: ") + label);
                }
                for (const QString& detail : undecided)
                    context.record(B2LogLevel::warning, undecidedKeyMessage, detail);
            }
            if (!undo.empty()) {
                for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
                    try {
                        entry->action(context.stop);
                        context.notice(QStringLiteral("Undo: ") + entry->label);
                        if (entry->label.startsWith(QStringLiteral("delete the source key ")))
                            record.mintedSourceKey = false;
                        else if (entry->label.startsWith(QStringLiteral("delete the destination key ")))
                            record.mintedDestinationKey = false;
                    } catch (...) {
                        undone = false;
                        context.record(B2LogLevel::warning, QStringLiteral("Could not undo: ") + entry->label,
                                       KeyStore::errorText(std::current_exception()));
                    }
                }
                context.withRunner([](ReplicationRunner& runner) {
                    runner.m_undo.clear();
                    Q_EMIT runner.undoChanged();
                });
            }
            // Undone in full, the set-up leaves no record; what an undo could not take back stays on record, so
            // that removing the job later finishes it.
            if (recorded) {
                if (undone)
                    context.store.edit([&](QMap<QString, ReplicationJob>& jobs) { return jobs.remove(jobID) > 0; });
                else
                    keepRecord();
                context.storeChanged();
            }
            const std::string code = apiCode(error);
            const bool nameRefused =
                current == Step::creatingBucket && (code == "duplicate_bucket_name" || code == "invalid_bucket_name");
            context.withRunner([nameRefused, error, destinationName](ReplicationRunner& runner) {
                if (nameRefused) {
                    runner.setDestinationNameConflict(true);
                    runner.setError(BucketsModel::bucketCreationFailureText(error, destinationName));
                } else {
                    runner.setError(ReplicationCopy::setupFailure(error));
                }
                runner.setStep(std::nullopt);
            });
            throw;
        }
    }, std::move(done));
}

// ---- Pause, resume and removal ----

void ReplicationRunner::setRuleEnabled(bool enabled, const QString& ruleName, const nuvelo::B2Bucket& bucket,
                                       std::shared_ptr<B2Session> session, Completion done)
{
    start(std::nullopt, [enabled, ruleName, bucketID = bucket.bucketID, bucketName = q(bucket.bucketName),
                         session](Context& context) {
        bool sent = false;
        updateFresh(
            *session->client(), bucketID,
            [&](const FreshBucket& fresh) -> std::optional<Halves> {
                auto part = sourcePartOf(fresh.configuration);
                if (!part)
                    return std::nullopt;
                for (auto& rule : part->replicationRules)
                    if (q(rule.replicationRuleName) == ruleName)
                        rule.isEnabled = enabled;
                sent = true;
                return Halves{part, destinationPartOf(fresh.configuration)};
            },
            context.stop);
        if (!sent)
            return;
        context.notice((enabled ? QStringLiteral("Resumed") : QStringLiteral("Paused")) + QStringLiteral(" the rule ") +
                           ruleName + QStringLiteral(" on ") + bucketName,
                       enabled ? QStringLiteral("New uploads are copied again. Files already here are swept at midnight "
                                                "UTC.")
                               : QStringLiteral("Nothing is copied while it is paused. The rule and its keys stay."));
    }, std::move(done));
}

void ReplicationRunner::removeForeignRule(const QString& ruleName, const nuvelo::B2Bucket& bucket,
                                          std::shared_ptr<B2Session> session, Completion done)
{
    start(ConfirmedWork::Kind::removal, [ruleName, bucketID = bucket.bucketID, bucketName = q(bucket.bucketName),
                                                 session](Context& context) {
        bool sent = false;
        updateFresh(
            *session->client(), bucketID,
            [&](const FreshBucket& fresh) -> std::optional<Halves> {
                auto part = sourcePartOf(fresh.configuration);
                if (!part)
                    return std::nullopt;
                std::erase_if(part->replicationRules,
                              [&](const B2ReplicationRule& rule) { return q(rule.replicationRuleName) == ruleName; });
                if (part->replicationRules.empty())
                    part.reset();
                sent = true;
                return Halves{part, destinationPartOf(fresh.configuration)};
            },
            context.stop);
        if (!sent)
            return;
        context.notice(QStringLiteral("Removed the rule ") + ruleName + QStringLiteral(" from ") + bucketName,
                       QStringLiteral("It was not made here, so its keys and the destination mapping are left where "
                                      "they are."));
    }, std::move(done));
}

namespace {

// The source half without the job's rule; none when no rule is left.
std::optional<B2ReplicationSource> withoutRule(const std::optional<B2ReplicationConfiguration>& configuration,
                                               const QString& ruleName)
{
    auto part = sourcePartOf(configuration);
    if (!part)
        return std::nullopt;
    std::erase_if(part->replicationRules,
                  [&](const B2ReplicationRule& rule) { return q(rule.replicationRuleName) == ruleName; });
    if (part->replicationRules.empty())
        return std::nullopt;
    return part;
}

} // namespace

void ReplicationTeardown::removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                                    const QString& thisAccountID, bool removing, const Report& report,
                                    std::stop_token stop)
{
    removeJobCounting(job, source, destination, thisAccountID, std::nullopt, removing, report, stop);
}

ReplicationTeardown::KeptKeys ReplicationTeardown::removeJobCounting(
    const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination, const QString&,
    const std::optional<ReplicationProgressReport>& counts, bool removing, const Report& report, std::stop_token stop)
{
        KeptKeys keptKeys;
        const QString intent = intentRawValue(job.intent);
        report(2, (removing ? QStringLiteral("Removing ") : QStringLiteral("Finishing ")) + intent +
                           QStringLiteral(" from ") + job.sourceBucketName + QStringLiteral(" to ") +
                           job.destinationBucketName,
                       counts ? QStringLiteral("%1 completed, %2 failed, %3 still pending.")
                                    .arg(counts->completed)
                                    .arg(counts->failed)
                                    .arg(counts->pending)
                              : QStringLiteral("No progress counts were taken."));

        std::vector<B2ReplicationRule> remaining;
        // The source key the bucket names after this update: the one the remaining rules copy with.
        QString namedSourceKey;
        ReplicationRunner::updateFresh(
            source, s(job.sourceBucketID),
            [&](const ReplicationRunner::FreshBucket& fresh) -> std::optional<ReplicationRunner::Halves> {
                const auto part = withoutRule(fresh.configuration, job.ruleName);
                remaining = part ? part->replicationRules : std::vector<B2ReplicationRule>{};
                namedSourceKey = part ? q(part->sourceApplicationKeyID) : QString();
                return ReplicationRunner::Halves{part, destinationPartOf(fresh.configuration)};
            },
            stop);
        // Another client may have made its own key the bucket's source key: then no rule copies with the job's.
        const bool sourceKeyInUse = !remaining.empty() && namedSourceKey == job.sourceKeyID;
        for (const auto& rule : remaining)
            keptKeys.remainingRules << q(rule.replicationRuleName);
        QString ruleDetail = QStringLiteral("Rule ") + job.ruleName + QStringLiteral(". Nothing already copied is affected.");
        if (!remaining.empty())
            ruleDetail += QLatin1Char(' ') + plural(qsizetype(remaining.size()), QStringLiteral("other rule")) +
                          QStringLiteral(" stay.");
        report(2, QStringLiteral("Removed the rule from ") + job.sourceBucketName, ruleDetail);

        // B2 finds the destination's mapping by the source bucket's key: an entry under a key the bucket no longer
        // names serves no rule.
        const bool mappingStillNeeded =
            sourceKeyInUse && std::any_of(remaining.begin(), remaining.end(), [&](const auto& rule) {
                return q(rule.destinationBucketID) == job.destinationBucketID;
            });
        bool mappingTakenOff = false;
        // Nothing maps to the destination key any more (its entry went with a set-up's undo or an earlier removal
        // that stopped half-way): no rule can write with it.
        bool destinationKeyUnmapped = false;
        if (!mappingStillNeeded) {
            std::size_t left = 0;
            ReplicationRunner::updateFresh(
                destination, s(job.destinationBucketID),
                [&](const ReplicationRunner::FreshBucket& fresh) -> std::optional<ReplicationRunner::Halves> {
                    auto mapping = mappingOf(fresh.configuration);
                    mappingTakenOff = mapping.erase(s(job.sourceKeyID)) > 0;
                    destinationKeyUnmapped = std::none_of(mapping.begin(), mapping.end(), [&](const auto& entry) {
                        return q(entry.second) == job.destinationKeyID;
                    });
                    if (!mappingTakenOff)
                        return std::nullopt;
                    left = mapping.size();
                    return ReplicationRunner::Halves{sourcePartOf(fresh.configuration), destinationPart(mapping)};
                },
                stop);
            if (mappingTakenOff)
                report(2, QStringLiteral("Removed the mapping from ") + job.destinationBucketName,
                               left > 0 ? plural(qsizetype(left), QStringLiteral("other source key")) +
                                              QStringLiteral(" remain.")
                                        : QStringLiteral("It accepts no replicated files now."));
        }

        QStringList deleted, kept, failed;
        if (job.mintedSourceKey) {
            if (!sourceKeyInUse) {
                try {
                    source.deleteKey(s(job.sourceKeyID), stop);
                    deleted << job.sourceKeyID + QStringLiteral(" on the source");
                } catch (...) {
                    failed << job.sourceKeyID + QStringLiteral(" on ") + job.sourceBucketName;
                }
            } else {
                kept << job.sourceKeyID + QStringLiteral(", still used by the other rule on ") + job.sourceBucketName;
                keptKeys.sourceKey = true;
            }
        }
        if (job.mintedDestinationKey) {
            // Another entry may map to the same key (a rule made elsewhere into this bucket): it writes with it.
            if (destinationKeyUnmapped) {
                try {
                    destination.deleteKey(s(job.destinationKeyID), stop);
                    deleted << job.destinationKeyID + QStringLiteral(" on the destination");
                } catch (...) {
                    failed << job.destinationKeyID + QStringLiteral(" on ") + job.destinationBucketName;
                }
            } else {
                kept << job.destinationKeyID + QStringLiteral(", still mapped on ") + job.destinationBucketName;
                keptKeys.destinationKey = true;
            }
        }
        // Keys its set-up asked for and never heard back about, found by their names among those made since it
        // asked; what the buckets' settings and the records name is left.
        QStringList undecided;
        if (!job.askedSourceKeyName.isEmpty()) {
            try {
                const AskedKeys found = deleteAskedKeys(
                    source, job.askedSourceKeyName, s(job.sourceBucketID), ReplicationPlan::sourceKeyCapabilities(),
                    job.sourceKeysBeforeAsking, job.askedSourceKeyTries,
                    m_othersKeys + keysKnownTo(job) + QSet<QString>{namedSourceKey}, job.id(), stop);
                for (const auto& id : found.deleted)
                    deleted << q(id) + QStringLiteral(" on the source");
                for (const auto& key : found.undecided)
                    undecided << undecidedKeyDetail(key, job.sourceBucketName, found.moreThanTries);
            } catch (...) {
                failed << job.askedSourceKeyName + QStringLiteral(" on ") + job.sourceBucketName;
            }
        }
        if (!job.askedDestinationKeyName.isEmpty()) {
            try {
                const auto fresh =
                    ReplicationRunner::freshBucket(destination, s(job.destinationBucketID), stop).configuration;
                const AskedKeys found =
                    deleteAskedKeys(destination, job.askedDestinationKeyName, s(job.destinationBucketID),
                                    ReplicationPlan::destinationKeyCapabilities(), job.destinationKeysBeforeAsking,
                                    job.askedDestinationKeyTries, keysNamedBy(fresh) + m_othersKeys + keysKnownTo(job),
                                    job.id(), stop);
                for (const auto& id : found.deleted)
                    deleted << q(id) + QStringLiteral(" on the destination");
                for (const auto& key : found.undecided)
                    undecided << undecidedKeyDetail(key, job.destinationBucketName, found.moreThanTries);
            } catch (...) {
                failed << job.askedDestinationKeyName + QStringLiteral(" on ") + job.destinationBucketName;
            }
        }
        if (!deleted.isEmpty())
            report(2, deleted.size() == 1 ? QStringLiteral("Deleted the key this job used")
                                               : QStringLiteral("Deleted the keys this job used"),
                           deleted.join(QStringLiteral(", ")) + QLatin1Char('.'));
        if (!kept.isEmpty())
            report(2, QStringLiteral("Kept a key another job still needs"), kept.join(QStringLiteral("; ")) + QLatin1Char('.'));
        if (!failed.isEmpty())
            report(3, QStringLiteral("Could not delete every key this job used"),
                           QStringLiteral("Still there: ") + failed.join(QStringLiteral(", ")) +
                               QStringLiteral(". Remove them in Application Keys, or at Backblaze."));
        for (const QString& detail : undecided)
            report(3, undecidedKeyMessage, detail);

        const qint64 ran = job.startedAt.secsTo(QDateTime::currentDateTimeUtc());
        report(2, (removing ? QStringLiteral("Removed ") : QStringLiteral("Finished ")) + intent +
                           QStringLiteral(" of ") + job.sourceBucketName,
                       QStringLiteral("Ran for ") + ReplicationRunner::runningTime(ran) + QStringLiteral(". The copies at ") +
                           job.destinationBucketName + QStringLiteral(" stay where they are."));
        return keptKeys;
}

void ReplicationRemoval::removeRecordedJob(const ReplicationJob& job, nuvelo::B2Client& source,
                                           nuvelo::B2Client& destination, const QString& thisAccountID,
                                           const ReplicationJobStore& store, const Report& report, std::stop_token stop)
{
    removeJob(job, source, destination, thisAccountID, true, report, stop);
    store.edit([&](QMap<QString, ReplicationJob>& jobs) { return jobs.remove(job.id()) > 0; });
}

void ReplicationRemoval::removeRecordedHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                            const QString& thisAccountID, const ReplicationJobStore& store,
                                            const Report& report, std::stop_token stop)
{
    removeThisAccountsHalf(job, client, thisAccountID, report, stop);
    store.edit([&](QMap<QString, ReplicationJob>& jobs) { return jobs.remove(job.id()) > 0; });
}

void ReplicationTeardown::settle(const ReplicationJob& job, const ReplicationJobStore& store, const Report& report,
                                 const std::function<KeptKeys(const ReplicationJob&)>& remove)
{
    const SourceBucketTurn turn(job.sourceBucketID);
    const auto recorded = store.load();
    const auto found = recorded.constFind(job.id());
    if (found == recorded.constEnd())
        return;
    // The record as stored now, not the caller's copy, which only names the job: a set-up that was still running
    // when the copy was taken has named its keys since, and an earlier removal may have handed it a key.
    const ReplicationJob marked = *found;
    const KeptKeys kept = remove(marked);

    // Where each kept key went: the rules now carrying it, none when no recorded job uses it.
    std::vector<std::pair<QString, QStringList>> handedOn;
    store.edit([&](QMap<QString, ReplicationJob>& jobs) {
        handedOn.clear();
        jobs.remove(job.id());
        const auto handOn = [&](const QString& keyID, auto uses, auto mark) {
            QStringList heirs;
            for (auto it = jobs.begin(); it != jobs.end(); ++it)
                if (it->sourceBucketID == job.sourceBucketID && kept.remainingRules.contains(it->ruleName) &&
                    uses(*it)) {
                    mark(*it) = true;
                    heirs << it->ruleName;
                }
            handedOn.emplace_back(keyID, heirs);
        };
        if (kept.sourceKey)
            handOn(
                marked.sourceKeyID, [&](const ReplicationJob& other) { return other.sourceKeyID == marked.sourceKeyID; },
                [](ReplicationJob& other) -> bool& { return other.mintedSourceKey; });
        if (kept.destinationKey)
            handOn(
                marked.destinationKeyID,
                [&](const ReplicationJob& other) {
                    return other.destinationBucketID == marked.destinationBucketID &&
                           other.destinationKeyID == marked.destinationKeyID;
                },
                [](ReplicationJob& other) -> bool& { return other.mintedDestinationKey; });
        return true;
    });
    for (const auto& [keyID, heirs] : handedOn) {
        // Kept only while B2 still uses it: the source bucket names it for the rules left there, or the
        // destination bucket maps to it. No record here names it any more.
        const bool isSourceKey = kept.sourceKey && keyID == marked.sourceKeyID;
        const qsizetype rules = kept.remainingRules.size();
        if (heirs.isEmpty() && isSourceKey) {
            const QString users = rules == 1 ? QStringLiteral("the rule ") + kept.remainingRules.first() +
                                                   QStringLiteral(" copies with. Remove it in Application Keys once "
                                                                  "that rule is gone.")
                                             : QStringLiteral("the rules ") + kept.remainingRules.join(QStringLiteral(", ")) +
                                                   QStringLiteral(" copy with. Remove it in Application Keys once those "
                                                                  "rules are gone.");
            report(3, QStringLiteral("A key this job made stays at Backblaze"),
                   keyID + QStringLiteral(" is still the source key of ") + marked.sourceBucketName +
                       QStringLiteral(", which ") + users);
        } else if (heirs.isEmpty()) {
            report(3, QStringLiteral("A key this job made stays at Backblaze"),
                   keyID + QStringLiteral(" is still mapped on ") + marked.destinationBucketName +
                       QStringLiteral(". Remove it in Application Keys once nothing there maps to it."));
        } else {
            report(2, QStringLiteral("The kept key now goes with the job that still uses it"),
                   keyID + QStringLiteral(" is deleted when the last of ") + heirs.join(QStringLiteral(", ")) +
                       QStringLiteral(" is removed."));
        }
    }
}

void ReplicationTeardown::removeRecordedJob(const ReplicationJob& job, nuvelo::B2Client& source,
                                            nuvelo::B2Client& destination, const QString& thisAccountID,
                                            const ReplicationJobStore& store, const Report& report,
                                            std::stop_token stop)
{
    settle(job, store, report, [&](const ReplicationJob& marked) {
        m_othersKeys = keysOfOtherRecords(store.load(), marked.id());
        return removeJobCounting(marked, source, destination, thisAccountID, std::nullopt, true, report, stop);
    });
}

void ReplicationTeardown::removeRecordedJobCounting(const ReplicationJob& job, nuvelo::B2Client& source,
                                                    nuvelo::B2Client& destination,
                                                    const std::optional<ReplicationProgressReport>& counts,
                                                    bool removing, const ReplicationJobStore& store,
                                                    const Report& report, std::stop_token stop)
{
    settle(job, store, report, [&](const ReplicationJob& marked) {
        m_othersKeys = keysOfOtherRecords(store.load(), marked.id());
        return removeJobCounting(marked, source, destination, QString(), counts, removing, report, stop);
    });
}

void ReplicationTeardown::removeRecordedHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                             const QString& thisAccountID, const ReplicationJobStore& store,
                                             const Report& report, std::stop_token stop)
{
    settle(job, store, report, [&](const ReplicationJob& marked) {
        m_othersKeys = keysOfOtherRecords(store.load(), marked.id());
        return removeHalf(marked, client, thisAccountID, report, stop);
    });
}

QString ReplicationRunner::removalQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes taking the replication apart and updates its records before it closes, so no key it "
        "made is left at Backblaze unrecorded.");
}

void ReplicationRunner::removeJob(const ReplicationJob& job, std::shared_ptr<B2Session> source,
                                  std::shared_ptr<B2Session> destination,
                                  std::optional<ReplicationProgressReport> report, bool removing, Completion done)
{
    start(ConfirmedWork::Kind::removal, [job, source, destination, report, removing](Context& context) {
        ReplicationTeardown().removeRecordedJobCounting(job, *source->client(), *destination->client(), report,
                                                        removing, context.store, context.reporter(), context.stop);
        context.forgotten(job.id());
    }, std::move(done));
}

void ReplicationTeardown::removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                                 const QString& thisAccountID, const Report& report,
                                                 std::stop_token stop)
{
    removeHalf(job, client, thisAccountID, report, stop);
}

ReplicationTeardown::KeptKeys ReplicationTeardown::removeHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                                              const QString& thisAccountID, const Report& report,
                                                              std::stop_token stop)
{
        KeptKeys keptKeys;
        const bool sourceEnd = job.sourceAccountID == thisAccountID;
        const QString bucketID = sourceEnd ? job.sourceBucketID : job.destinationBucketID;
        const QString bucketName = sourceEnd ? job.sourceBucketName : job.destinationBucketName;
        report(2, QStringLiteral("Removing this account's half of the ") + intentRawValue(job.intent) +
                           QStringLiteral(" from ") + job.sourceBucketName + QStringLiteral(" to ") +
                           job.destinationBucketName,
                       QStringLiteral("The other end is in another account and is not touched."));
        // Whether a rule left on the source bucket still copies with the job's source key.
        bool sourceKeyInUse = false;
        // The keys this bucket's setting names after the update.
        QSet<QString> named;
        ReplicationRunner::updateFresh(
            client, s(bucketID),
            [&](const ReplicationRunner::FreshBucket& fresh) -> std::optional<ReplicationRunner::Halves> {
                ReplicationRunner::Halves halves;
                if (sourceEnd) {
                    const auto part = withoutRule(fresh.configuration, job.ruleName);
                    sourceKeyInUse = part && q(part->sourceApplicationKeyID) == job.sourceKeyID;
                    keptKeys.remainingRules.clear();
                    if (part)
                        for (const auto& rule : part->replicationRules)
                            keptKeys.remainingRules << q(rule.replicationRuleName);
                    halves = {part, destinationPartOf(fresh.configuration)};
                } else {
                    auto mapping = mappingOf(fresh.configuration);
                    mapping.erase(s(job.sourceKeyID));
                    halves = {sourcePartOf(fresh.configuration), destinationPart(mapping)};
                }
                named = keysNamedBy(halves.source, halves.destination);
                return halves;
            },
            stop);
        // At the destination, another entry of the mapping may still write with the job's key.
        const bool destinationKeyInUse = !sourceEnd && named.contains(job.destinationKeyID);
        const std::optional<QString> key =
            sourceEnd ? (job.mintedSourceKey && !sourceKeyInUse ? std::optional(job.sourceKeyID) : std::nullopt)
                      : (job.mintedDestinationKey && !destinationKeyInUse ? std::optional(job.destinationKeyID)
                                                                          : std::nullopt);
        if (key) {
            try {
                client.deleteKey(s(*key), stop);
            } catch (...) {
                report(3, QStringLiteral("Could not delete every key this job used"),
                               QStringLiteral("Still there: ") + *key + QStringLiteral(" on ") + bucketName +
                                   QStringLiteral(". Remove them in Application Keys, or at Backblaze."));
            }
        }
        // A key this end's set-up asked for and never heard back about, found by its name.
        const QString asked = sourceEnd ? job.askedSourceKeyName : job.askedDestinationKeyName;
        if (!asked.isEmpty()) {
            try {
                const AskedKeys found =
                    deleteAskedKeys(client, asked, s(bucketID),
                                    sourceEnd ? ReplicationPlan::sourceKeyCapabilities()
                                              : ReplicationPlan::destinationKeyCapabilities(),
                                    sourceEnd ? job.sourceKeysBeforeAsking : job.destinationKeysBeforeAsking,
                                    sourceEnd ? job.askedSourceKeyTries : job.askedDestinationKeyTries,
                                    named + m_othersKeys + keysKnownTo(job), job.id(), stop);
                for (const auto& undecided : found.undecided)
                    report(3, undecidedKeyMessage, undecidedKeyDetail(undecided, bucketName, found.moreThanTries));
            } catch (...) {
                report(3, QStringLiteral("Could not delete every key this job used"),
                       QStringLiteral("Still there: ") + asked + QStringLiteral(" on ") + bucketName +
                           QStringLiteral(". Remove them in Application Keys, or at Backblaze."));
            }
        }
        keptKeys.sourceKey = sourceEnd && job.mintedSourceKey && sourceKeyInUse;
        keptKeys.destinationKey = !sourceEnd && job.mintedDestinationKey && destinationKeyInUse;
        report(2, QStringLiteral("Removed this account's half from ") + bucketName,
                       QStringLiteral("The record of the job is gone from this computer."));
        return keptKeys;
}

void ReplicationRunner::removeThisAccountsHalf(const ReplicationJob& job, std::shared_ptr<B2Session> session,
                                               Completion done)
{
    start(ConfirmedWork::Kind::removal, [job, session](Context& context) {
        ReplicationTeardown().removeRecordedHalf(job, *session->client(), session->accountID(), context.store,
                                                 context.reporter(), context.stop);
        context.forgotten(job.id());
    }, std::move(done));
}

bool ReplicationRunner::isSettingUp(const QString& jobID)
{
    const std::lock_guard lock(settingUpMutex());
    return settingUpIDs().contains(jobID);
}

std::optional<B2ReplicationConfiguration> ReplicationTeardown::freshBucket(nuvelo::B2Client& client,
                                                                           const QString& bucketID, std::stop_token stop)
{
    return ReplicationRunner::freshBucket(client, s(bucketID), stop).configuration;
}
