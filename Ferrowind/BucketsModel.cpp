/*
 * Keeps the current session's bucket list and its loading, working, error and in-flight state, and
 * loads, creates, updates and deletes buckets through the session's client. Each listing claims a
 * new m_loadGeneration and is dropped on arrival if a newer load, a reset or a session switch came
 * first. Creations and updates run through ConfirmedWork, so they finish and log even if the model
 * goes; on success they reload the list and pass through the m_didChange hook before done.
 * Deletions run in one worker that deletes the buckets in turn and posts each answer back for the
 * list, sort settings, log and in-flight set. The setters other than setSession emit their own
 * signal and changed only when the value differs.
 */
#include "BucketsModel.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "KeyStore.h"
#include "Settings.h"
#include "TableSort.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QPointer>
#include <QStringList>

#include <algorithm>

namespace {

// Every ActivityLog record written here goes under this category.
const QString category = QStringLiteral("bucket");

// Bucket ids and names come from the client library as std::string; ids are compared as QString
// throughout, so lookups go through this.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// B2's code when the error is a refusal from B2.
std::optional<std::string> b2Code(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so no error means no code.
    if (!error)
        return std::nullopt;
    try {
        // Only an api-kind B2Error that carries an apiError yields a code; transport failures and
        // any other exception fall through to nullopt.
        std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        if (e.kind() == nuvelo::B2Error::Kind::api && e.apiError())
            return e.apiError()->code;
    } catch (...) {
    }
    return std::nullopt;
}

// Wraps the name in curly double quotes for messages, so photos reads as “photos”.
QString quoted(const QString& name)
{
    return QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
}

} // namespace

// The listing tasks of loadThen are spawned through m_loads, which is built over blockingPool()
// with this model as its owner.
BucketsModel::BucketsModel(Settings& settings, ActivityLog& log, QObject* parent)
    : QObject(parent), m_settings(settings), m_log(log), m_loads(this, &blockingPool())
{
}

BucketsModel::~BucketsModel() = default;

// ---- fields ----

void BucketsModel::setBuckets(std::vector<nuvelo::B2Bucket> buckets)
{
    // A reload that returns the same list emits nothing, though loadThen still updates m_listedAt.
    if (buckets == m_buckets)
        return;
    m_buckets = std::move(buckets);
    Q_EMIT bucketsChanged();
    Q_EMIT changed();
}

void BucketsModel::setError(const std::optional<QString>& error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
    Q_EMIT changed();
}

void BucketsModel::setLoading(bool loading)
{
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
    Q_EMIT changed();
}

void BucketsModel::setWorking(bool working)
{
    if (working == m_isWorking)
        return;
    m_isWorking = working;
    Q_EMIT isWorkingChanged();
    Q_EMIT changed();
}

// Holds the ids of buckets whose deletion has not been answered yet.
void BucketsModel::setInFlight(QSet<QString> inFlight)
{
    if (inFlight == m_inFlight)
        return;
    m_inFlight = std::move(inFlight);
    Q_EMIT inFlightChanged();
    Q_EMIT changed();
}

// Unlike the other setters, emits even when the same session is set again.
void BucketsModel::setSession(std::shared_ptr<B2Session> session)
{
    m_session = std::move(session);
    Q_EMIT sessionChanged();
    Q_EMIT changed();
}

// The hook receives a completion it must call: finishChange passes one that clears isWorking and
// calls done, while deletions pass a no-op.
void BucketsModel::setDidChange(ChangeCallback didChange)
{
    m_didChange = std::move(didChange);
}

// With no session every capability is refused.
bool BucketsModel::allows(const nuvelo::B2Capability& capability) const
{
    return m_session && m_session->authorization().storage.allows(capability);
}

// Linear search by id; the returned pointer points into m_buckets and is invalidated by the next
// setBuckets.
const nuvelo::B2Bucket* BucketsModel::bucket(const QString& bucketID) const
{
    for (const auto& bucket : m_buckets)
        if (q(bucket.bucketID) == bucketID)
            return &bucket;
    return nullptr;
}

void BucketsModel::reset()
{
    // Bumped first so a listing still running finds a different generation and reports done(false)
    // without touching the cleared state.
    ++m_loadGeneration;
    setLoading(false);
    m_listedAt.reset();
    setBuckets({});
    clearError();
    // Only clears a present session, so an empty model emits no session signals.
    if (m_session)
        setSession(nullptr);
}

// ---- load ----

void BucketsModel::load(std::shared_ptr<B2Session> session, Done done)
{
    // Callers of load do not learn whether the answer was applied.
    loadThen(std::move(session), [done](bool) {
        if (done)
            done();
    });
}

void BucketsModel::loadThen(std::shared_ptr<B2Session> session, std::function<void(bool applied)> done)
{
    // done is called unconditionally in loadThen, so callers must always pass a callable.
    if (!session) {
        done(false);
        return;
    }
    // Captured by the completion; any later load or reset makes this answer stale.
    const quint64 generation = ++m_loadGeneration;
    setSession(session);
    setError(std::nullopt);
    setLoading(true);
    auto client = session->client();
    // Taken before the request, so m_listedAt records when the list was asked for rather than when
    // it arrived.
    const auto askedAt = std::chrono::steady_clock::now();
    m_loads.spawn([client](std::stop_token stop) { return client->listBuckets(std::nullopt, stop); },
                  [this, session, generation, done, askedAt](TaskOutcome<std::vector<nuvelo::B2Bucket>>& outcome) {
                      // A newer load, a reset or another key took over: this answer lands nowhere.
                      if (generation != m_loadGeneration || session != m_session) {
                          done(false);
                          return;
                      }
                      // Ids are gathered before the buckets are moved into the model, since the
                      // vector is no longer usable afterwards.
                      if (outcome.ok()) {
                          std::vector<nuvelo::B2Bucket> buckets = std::move(*outcome.value);
                          sortByName(buckets);
                          QSet<QString> ids;
                          for (const auto& bucket : buckets)
                              ids.insert(q(bucket.bucketID));
                          m_listedAt = askedAt;
                          setBuckets(std::move(buckets));
                          // Only a listing of the whole account says which buckets are gone: a key limited to
                          // some buckets lists those alone, and the others keep their sort orders.
                          if (!session->authorization().storage.isBucketRestricted())
                              pruneBrowserSortKeys(m_settings, session->accountID(), ids);
                      } else if (!nuvelo::isCancellation(outcome.error)) {
                          // Reached only for errors that are not cancellations; a cancelled
                          // listing sets no error but still clears loading and reports applied.
                          setError(KeyStore::errorText(outcome.error));
                      }
                      setLoading(false);
                      // True means the answer belonged to the current load, even when the listing
                      // failed, so finishChange still notifies after a failed reload.
                      done(true);
                  });
}

void BucketsModel::sortByName(std::vector<nuvelo::B2Bucket>& buckets)
{
    // stable_sort keeps B2's order among names fileNameOrder ranks as equal.
    std::stable_sort(buckets.begin(), buckets.end(), [](const nuvelo::B2Bucket& a, const nuvelo::B2Bucket& b) {
        return fileNameOrder(q(a.bucketName), q(b.bucketName)) < 0;
    });
}

void BucketsModel::pruneBrowserSortKeys(Settings& settings, const QString& accountID, const QSet<QString>& bucketIDs)
{
    // The prefix loses its last character and the setting under that shorter name is removed too,
    // alongside the per-bucket keys below.
    QString bare = QString::fromLatin1(kTableBrowserSortPrefix);
    bare.chop(1);
    settings.remove(bare);
    for (const QString& key : browserSortKeys(accountID, settings)) {
        const QStringList pieces = key.split(u'.', Qt::SkipEmptyParts);
        const QString last = pieces.isEmpty() ? QString() : pieces.last();
        // Only the last dot-separated piece is compared: a key ending in an id absent from
        // bucketIDs is removed, and a key with no pieces yields an empty id and is removed as
        // well.
        if (!bucketIDs.contains(last))
            settings.remove(key);
    }
}

// ---- changes ----

void BucketsModel::finishChange(const std::shared_ptr<B2Session>& session, bool reload, Done done)
{
    // The lambdas may run after the model is gone; finish then still calls done but leaves the
    // flags alone.
    QPointer<BucketsModel> self(this);
    auto finish = [self, done] {
        if (self)
            self->setWorking(false);
        if (done)
            done();
    };
    // Passing finish to the hook keeps isWorking true until the window's reaction has completed.
    auto notify = [self, finish] {
        if (self && self->m_didChange)
            self->m_didChange(finish);
        else
            finish();
    };
    // After a key switch the change belongs to an account the window no longer shows: its list and session
    // must not come back, and the window's reaction to a change is not wanted either.
    if (session != m_session) {
        finish();
        return;
    }
    if (!reload) {
        notify();
        return;
    }
    // A reload superseded by a newer load or reset reports false, and then the hook is skipped and
    // only finish runs.
    loadThen(session, [notify, finish](bool applied) {
        if (applied)
            notify();
        else
            finish();
    });
}

void BucketsModel::create(const QString& name, const nuvelo::B2BucketType& type, bool objectLock, Done done)
{
    // Copied so finishChange and the failure path can tell whether the session switched while the
    // request was out.
    const auto session = m_session;
    if (!session) {
        if (done)
            done();
        return;
    }
    // Cleared again by finishChange on success or by the failure path; the request itself never
    // clears it.
    setWorking(true);
    setError(std::nullopt);
    auto client = session->client();
    const std::string bucketName = name.toStdString();
    // A public bucket with lock gives "Public, object lock enabled and cannot be turned off" as
    // the log detail.
    QString detail = type.isPublic() ? QStringLiteral("Public") : QStringLiteral("Private");
    if (objectLock)
        detail += QStringLiteral(", object lock enabled and cannot be turned off");
    change(
        ConfirmedWork::Kind::bucketCreation,
        [client, bucketName, type, objectLock] {
            // A default stop_token is never signalled, so the creation is never cancelled once
            // started.
            return client->createBucket(bucketName, type, {}, {}, objectLock, std::stop_token());
        },
        [name](const std::exception_ptr& error) {
            // No lost tries means B2's answer covers the only try, so the plain explanation holds.
            if (nuvelo::lostTries(error) == 0)
                return bucketCreationFailureText(error, name);
            // B2's refusal answers the last try only; the library could not tell whether an earlier one made it. What
            // the list read again says follows (see change).
            const QString unknown = QStringLiteral(
                " An earlier try of the request may have reached Backblaze and made the bucket before its answer was "
                "lost.");
            // After a lost try, a duplicate name can be the bucket this same request made on its
            // earlier try.
            if (b2Code(error) == "duplicate_bucket_name")
                return quoted(name) + QStringLiteral(" is taken, perhaps by this request itself.") + unknown;
            return bucketCreationFailureText(error, name) + unknown;
        },
        QStringLiteral("Could not create bucket ") + name,
        [detail](const nuvelo::B2Bucket& created) {
            return LogLine{nuvelo::B2LogLevel::notice, QStringLiteral("Created bucket ") + q(created.bucketName),
                           detail};
        },
        session, std::move(done), /*reloadWhenLost=*/true);
}

void BucketsModel::update(const nuvelo::B2Bucket& bucket, nuvelo::B2BucketUpdate changes, Done done)
{
    const auto session = m_session;
    if (!session) {
        if (done)
            done();
        return;
    }
    setWorking(true);
    setError(std::nullopt);
    // B2 refuses the update with the "conflict" code when the bucket's revision moved since it was
    // loaded; bucketUpdateFailureText explains that case.
    changes.ifRevisionIs = bucket.revision;
    // Replication is never sent through this path, whatever the caller set.
    changes.replicationConfiguration.reset();
    auto client = session->client();
    const std::string bucketID = bucket.bucketID;
    const QString name = q(bucket.bucketName);
    // Computed against the bucket as loaded, before the request, so the log line compares old and
    // new settings.
    const ChangeSummary summary = changeSummary(bucket, changes);
    change(ConfirmedWork::Kind::bucketChange,
           [client, bucketID, changes] { return client->updateBucket(bucketID, changes, std::stop_token()); },
           [name](const std::exception_ptr& error) { return bucketUpdateFailureText(error, name); },
           QStringLiteral("Could not update bucket ") + name,
           [summary, name](const nuvelo::B2Bucket&) {
               return LogLine{summary.level, QStringLiteral("Updated bucket ") + name, summary.detail};
           },
           session, std::move(done));
}

QString BucketsModel::creationQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind waits for Backblaze to answer the new bucket it has asked for before it closes, and logs whether "
        "it was created.");
}

QString BucketsModel::changeQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind waits for Backblaze to answer the change it has sent before it closes and logs it.");
}

void BucketsModel::change(ConfirmedWork::Kind kind, std::function<nuvelo::B2Bucket()> request,
                          std::function<QString(const std::exception_ptr&)> failureText, QString failureLine,
                          std::function<LogLine(const nuvelo::B2Bucket&)> successLine,
                          std::shared_ptr<B2Session> session, Done done, bool reloadWhenLost)
{
    // A saved change belongs to the process, not to the window: the request in flight is never cancelled and its
    // log line is written even when this model has gone meanwhile; the list and `done` follow while it exists.
    auto answer = std::make_shared<std::optional<nuvelo::B2Bucket>>();
    QPointer<BucketsModel> self(this);
    QPointer<ActivityLog> log(&m_log);
    // The work fills the shared answer; the completion reads it only when no error came back, when
    // the request returned a bucket.
    ConfirmedWork::shared().start(
        kind, [request = std::move(request), answer] { *answer = request(); },
        [self, log, answer, failureText = std::move(failureText), failureLine = std::move(failureLine),
         successLine = std::move(successLine), session = std::move(session), done = std::move(done),
         reloadWhenLost](std::exception_ptr error) {
            // The failure is logged first so the log line is written even when the model has gone.
            if (error) {
                if (log)
                    log->record(nuvelo::B2LogLevel::error, category, failureLine, KeyStore::errorText(error));
                // Without the model there is nobody to show the error to, and done is not called.
                if (!self)
                    return;
                const QString text = failureText(error);
                const auto fail = [self, text, done](const QString& reload) {
                    if (!self)
                        return;
                    self->setError(text + reload);
                    self->setWorking(false);
                    if (done)
                        done();
                };
                // A try whose answer was lost may have made what B2 then refused or failed to answer: the list
                // shows what B2 holds. Not after a key switch: the list belongs to another account then.
                if (reloadWhenLost && nuvelo::lostTries(error) > 0 && session == self->m_session) {
                    self->loadThen(session, [self, fail](bool applied) {
                        if (!self)
                            return;
                        // A failed listing leaves its own error, which the creation's text then replaces.
                        const std::optional<QString> listingError = self->error();
                        // A current listing without error adds the "read again" sentence, a failed
                        // one adds its own message, and a superseded one leaves the bare failure
                        // text.
                        if (applied && !listingError)
                            fail(QStringLiteral(
                                " The bucket list has been read again and shows what Backblaze holds."));
                        else if (listingError)
                            fail(QStringLiteral(" The bucket list could not be read again: ") + *listingError);
                        else
                            fail({});
                    });
                    return;
                }
                fail({});
                return;
            }
            // Without an error the request returned, so the optional holds a bucket.
            const LogLine line = successLine(**answer);
            if (log)
                log->record(line.level, category, line.message, line.detail);
            // Success always reloads the list before the hook and done run.
            if (self)
                self->finishChange(session, true, done);
        });
}

void BucketsModel::deleteBucket(const nuvelo::B2Bucket& bucket, Done done)
{
    // The single-bucket form drops the failure texts.
    deleteBuckets({bucket}, [done](const QStringList&) {
        if (done)
            done();
    });
}

QString BucketsModel::deletionQuitParagraph()
{
    return QStringLiteral(
        "Ferrowind stops once Backblaze has answered for what it is deleting now, removes any key it made for the "
        "deletion and logs what was deleted before it closes; what is not deleted yet stays at Backblaze.");
}

void BucketsModel::deleteBuckets(std::vector<nuvelo::B2Bucket> buckets, std::function<void(QStringList)> done)
{
    const auto session = m_session;
    // Nothing to do: done gets an empty list and no state changes.
    if (!session || buckets.empty()) {
        if (done)
            done({});
        return;
    }
    QSet<QString> ids;
    for (const nuvelo::B2Bucket& bucket : buckets)
        ids.insert(q(bucket.bucketID));
    setWorking(true);
    setError(std::nullopt);
    // Ids leave the set one by one as their answers are posted, and all together when the run
    // ends.
    setInFlight(m_inFlight + ids);

    // What the answers gather, on the GUI thread. Each bucket not yet answered counts for the quit question: the
    // run itself counts one, the others are counted here until their answer (or the run's end) comes.
    struct Progress {
        QStringList failures;
        int uncounted = 0;
    };
    auto progress = std::make_shared<Progress>();
    ConfirmedWork& operations = ConfirmedWork::shared();
    // The run counts one bucket itself, so n-1 more are counted here; with three buckets two began
    // calls bring the count to three, and each of the first two answers ends one.
    progress->uncounted = int(buckets.size()) - 1;
    for (int i = 0; i < progress->uncounted; ++i)
        operations.began(ConfirmedWork::Kind::bucketDeletion);

    // The worker holds nothing that must go on the GUI thread: the session only weakly, to compare.
    std::shared_ptr<nuvelo::B2Client> client = session->client();
    // Held weakly so the worker keeps no session alive; it is only compared with the model's
    // current session.
    std::weak_ptr<B2Session> madeWith = session;
    const QString accountID = session->accountID();
    QPointer<BucketsModel> self(this);
    QPointer<Settings> settings(&m_settings);
    QPointer<ActivityLog> log(&m_log);
    // Checked between buckets, so a quit lets the deletion in hand finish and leaves the rest
    // untouched.
    const std::stop_token quit = operations.quitToken();
    operations.start(
        ConfirmedWork::Kind::bucketDeletion,
        [buckets, client, madeWith, accountID, self, settings, log, progress, quit, &operations] {
            for (const nuvelo::B2Bucket& bucket : buckets) {
                // At quit the bucket in hand is answered; the rest stay.
                if (quit.stop_requested())
                    break;
                std::exception_ptr error;
                try {
                    // A default stop_token: a single deletion is never cancelled midway.
                    client->deleteBucket(bucket.bucketID, std::stop_token());
                } catch (...) {
                    error = std::current_exception();
                }
                operations.post([bucket, error, madeWith, accountID, self, settings, log, progress, &operations] {
                    if (progress->uncounted > 0) {
                        --progress->uncounted;
                        operations.ended(ConfirmedWork::Kind::bucketDeletion);
                    }
                    const QString id = q(bucket.bucketID);
                    const QString name = q(bucket.bucketName);
                    const std::shared_ptr<B2Session> session = madeWith.lock();
                    // The list and the hook follow only while the model lives and still shows the
                    // session the deletion was made with.
                    const bool current = self && session && session == self->m_session;
                    // Each failure replaces the model's error and is collected for done.
                    if (error) {
                        const QString text = bucketDeletionFailureText(error, name);
                        progress->failures << text;
                        if (self)
                            self->setError(text);
                        if (log)
                            log->record(nuvelo::B2LogLevel::error, category,
                                        QStringLiteral("Could not delete bucket ") + name, KeyStore::errorText(error));
                    } else {
                        // The sort key is removed even after a session switch, since the account
                        // id was captured at the start.
                        if (current) {
                            std::vector<nuvelo::B2Bucket> rest = self->m_buckets;
                            std::erase_if(rest, [&](const nuvelo::B2Bucket& b) { return q(b.bucketID) == id; });
                            self->setBuckets(std::move(rest));
                        }
                        if (settings)
                            settings->remove(browserSortKey(accountID, id));
                        if (log)
                            log->record(nuvelo::B2LogLevel::warning, category, QStringLiteral("Deleted bucket ") + name,
                                        id + QStringLiteral(". This cannot be undone."));
                        // A no-op completion: the run's own end clears isWorking and calls done.
                        if (current && self->m_didChange)
                            self->m_didChange([] {});
                    }
                    // The id leaves the in-flight set whether the deletion succeeded or failed.
                    if (self)
                        self->setInFlight(self->m_inFlight - QSet<QString>{id});
                });
            }
        },
        [self, ids, progress, done, &operations](std::exception_ptr) {
            // Ends the counts of buckets never answered, for example after a quit with three
            // buckets and one answer the remaining one ends here.
            for (; progress->uncounted > 0; --progress->uncounted)
                operations.ended(ConfirmedWork::Kind::bucketDeletion);
            if (self) {
                self->setWorking(false);
                // Removes every id of the run, including those skipped after a quit.
                self->setInFlight(self->m_inFlight - ids);
            }
            // done receives the failure texts in the order the answers came.
            if (done)
                done(progress->failures);
        });
}

BucketsModel::ChangeSummary BucketsModel::changeSummary(const nuvelo::B2Bucket& bucket,
                                                        const nuvelo::B2BucketUpdate& changes)
{
    // An update without a type keeps the bucket's own, so no type item is reported.
    const nuvelo::B2BucketType newType = changes.bucketType.value_or(bucket.bucketType);
    QStringList items;
    if (newType != bucket.bucketType)
        items << (newType.isPublic() ? QStringLiteral("now public") : QStringLiteral("now private"));
    if (changes.bucketInfo && *changes.bucketInfo != bucket.bucketInfo)
        items << QStringLiteral("bucket info changed");
    // Reports counts only, for example "lifecycle rules 2 → 3", when the new rules differ from the
    // old.
    if (changes.lifecycleRules && *changes.lifecycleRules != bucket.lifecycleRules)
        items << QStringLiteral("lifecycle rules %1 \u2192 %2")
                     .arg(bucket.lifecycleRules.size())
                     .arg(changes.lifecycleRules->size());
    if (changes.corsRules && *changes.corsRules != bucket.corsRules) {
        QString item =
            QStringLiteral("CORS rules %1 \u2192 %2").arg(bucket.corsRules.size()).arg(changes.corsRules->size());
        // A rule whose allowed origins contain "*" lets any website in.
        const bool anyWebsite = std::ranges::any_of(*changes.corsRules, [](const nuvelo::B2CORSRule& rule) {
            return std::ranges::find(rule.allowedOrigins, std::string("*")) != rule.allowedOrigins.end();
        });
        if (anyWebsite)
            item += QStringLiteral(", allowing any website");
        items << item;
    }
    // Only an explicit enable is reported; false or absence adds nothing.
    if (changes.fileLockEnabled == true)
        items << QStringLiteral("Object Lock enabled, which cannot be undone");
    if (changes.defaultRetention) {
        // A retention without a mode means it is being cleared.
        if (!changes.defaultRetention->mode)
            items << QStringLiteral("retention cleared");
        else
            items << QStringLiteral("retention set to ") + q(*changes.defaultRetention->mode);
    }
    // Presence alone is reported as on, whatever the setting holds.
    if (changes.defaultServerSideEncryption)
        items << QStringLiteral("SSE-B2 on");

    ChangeSummary summary;
    if (items.isEmpty()) {
        summary.detail = QStringLiteral("No effective change.");
    } else {
        summary.detail = items.join(QStringLiteral(", "));
        // Follows whenever the resulting type is public, whether or not this change made it so;
        // for example "now public, bucket info changed. Anyone with a file's URL can now read it."
        if (newType.isPublic())
            summary.detail += QStringLiteral(". Anyone with a file's URL can now read it.");
    }
    // Warning level for enabling lock, compliance retention, or a switch to public; everything
    // else logs as a notice.
    const bool warns = changes.fileLockEnabled == true
        || (changes.defaultRetention && changes.defaultRetention->mode == std::string("compliance"))
        || (newType.isPublic() && newType != bucket.bucketType);
    summary.level = warns ? nuvelo::B2LogLevel::warning : nuvelo::B2LogLevel::notice;
    return summary;
}

// ---- explanations ----

QString BucketsModel::bucketCreationFailureText(const std::exception_ptr& error, const QString& bucketName)
{
    const auto code = b2Code(error);
    if (code == "duplicate_bucket_name")
        return quoted(bucketName) + QStringLiteral(" is taken. B2 bucket names are unique across all of ")
            + QStringLiteral("Backblaze, not just your account, so common names are usually gone.");
    if (code == "invalid_bucket_name")
        return quoted(bucketName) + QStringLiteral(" is not a valid name. B2 allows 6\u201363 characters: letters, ")
            + QStringLiteral("digits and hyphens only, and it cannot start with \u201Cb2-\u201D.");
    if (code == "too_many_buckets")
        return QStringLiteral("This account has reached its bucket limit.");
    // Codes without their own explanation get the generic error text.
    return KeyStore::errorText(error);
}

QString BucketsModel::bucketUpdateFailureText(const std::exception_ptr& error, const QString& bucketName)
{
    const auto code = b2Code(error);
    if (code == "no_payment_history")
        return QStringLiteral("Backblaze needs a payment on this account before a bucket can be made public. It is "
                              "not about your key's permissions. B2 charges on the account's monthly anniversary, "
                              "and only above a minimum, so a small account can wait a while before this clears.");
    // The refusal that ifRevisionIs in update produces when the bucket changed since it was
    // loaded.
    if (code == "conflict")
        return quoted(bucketName) + QStringLiteral(" changed while you were editing it - from another window, ")
            + QStringLiteral("another computer, or the Backblaze console. Nothing was saved. Close ")
            + QStringLiteral("and reopen to see the current settings.");
    return KeyStore::errorText(error);
}

QString BucketsModel::bucketDeletionFailureText(const std::exception_ptr& error, const QString& bucketName)
{
    if (b2Code(error) == "cannot_delete_non_empty_bucket")
        return quoted(bucketName) + QStringLiteral(" still holds something. B2 counts every file version, ")
            + QStringLiteral("including hide markers and unfinished large uploads, none of ")
            + QStringLiteral("which show in a normal listing. Switch the browser to All ")
            + QStringLiteral("Versions and check the abandoned-uploads banner.");
    return KeyStore::errorText(error);
}

bool isBucketGoneError(const std::exception_ptr& error)
{
    // The error is rethrown without a null check, so callers must pass a non-null error.
    try {
        std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        const auto& api = e.apiError();
        // True only for an api-kind B2Error with status 400 and one of the two bad-id codes;
        // anything else is false.
        return e.kind() == nuvelo::B2Error::Kind::api && api && api->status == 400
            && (api->code == "bad_bucket_id" || api->code == "invalid_bucket_id");
    } catch (...) {
        return false;
    }
}
