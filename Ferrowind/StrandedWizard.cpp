/*
 * Provides step helpers and the wizard's state: the step, the plan with its deletion choice, the
 * acknowledgement and the diagnosis. Each setter emits changed only when the value really changes.
 * diagnose chains two spawns on m_task that share one Reads. The first lists the source account's
 * keys looking for the replication key. The second, once a destination session is chosen (possibly
 * a second session fetched in between), reads the destination bucket and the unfinished large
 * files. store then turns the reads into four checks, clears m_checking and emits changed.
 */
#include "StrandedWizard.h"

#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"

#include <QPointer>

QString strandedStepTitle(StrandedStep step)
{
    switch (step) {
    case StrandedStep::whatHappened: return QStringLiteral("What happened");
    case StrandedStep::whatToDo: return QStringLiteral("What to do");
    case StrandedStep::review: return QStringLiteral("Review");
    }
    return {};
}

// Only 0, 1 and 2 map to a step, so nextStep(review) and previousStep(whatHappened) both give
// nullopt.
std::optional<StrandedStep> strandedStepFromRaw(int raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return StrandedStep(raw);
}

std::optional<StrandedStep> nextStep(StrandedStep step)
{
    return strandedStepFromRaw(int(step) + 1);
}

std::optional<StrandedStep> previousStep(StrandedStep step)
{
    return strandedStepFromRaw(int(step) - 1);
}

// What the checks are built from, gathered one read after another.
struct StrandedWizard::Reads {
    // keysListed is true only when the key listing ended without an exception; unfinishedFailed
    // marks a count that could not be read, as opposed to a real zero.
    QString sourceBucketID;
    std::optional<nuvelo::B2ApplicationKey> key;
    bool keysListed = false;
    std::optional<ReplicationJob> job;
    std::optional<nuvelo::B2Bucket> destination;
    int unfinished = 0;
    bool unfinishedFailed = false;
    std::shared_ptr<nuvelo::B2Client> source;
    // A key limited to a name prefix lists unfinished uploads only under it.
    std::optional<std::string> sourcePrefix;
};

// The plan starts with deletesOldVersions false, so deletion must be chosen on purpose.
StrandedWizard::StrandedWizard(QList<ReplicationFailedFile> files, QObject* parent)
    : QObject(parent), m_plan{std::move(files), false}, m_task(this)
{
}

StrandedWizard::~StrandedWizard() = default;

void StrandedWizard::setStep(StrandedStep step)
{
    if (m_step == step)
        return;
    m_step = step;
    Q_EMIT changed();
}

void StrandedWizard::setDeletesOldVersions(bool deletes)
{
    if (m_plan.deletesOldVersions == deletes)
        return;
    m_plan.deletesOldVersions = deletes;
    Q_EMIT changed();
}

void StrandedWizard::setAccepted(bool accepted)
{
    if (m_accepted == accepted)
        return;
    m_accepted = accepted;
    Q_EMIT changed();
}

// The key ID is taken only when the bucket's replication is configured and acts as a source.
// Without that key ID, or without a source client, the key read is skipped and keysListed stays
// false.
void StrandedWizard::diagnose(const ReplicationEntry& entry, std::shared_ptr<B2Session> session,
                              SecondSession secondSession)
{
    auto reads = std::make_shared<Reads>();
    reads->sourceBucketID = QString::fromStdString(entry.bucket.bucketID);
    reads->job = entry.job;
    reads->source = session ? session->client() : nullptr;
    reads->sourcePrefix = session ? prefixParameter(session->namePrefix()) : std::nullopt;
    const QString thisAccount = session ? session->accountID() : QString();
    std::optional<std::string> keyID;
    const auto& replication = entry.bucket.replication;
    if (replication && replication->kind() == nuvelo::B2BucketReplication::Kind::configured &&
        replication->configuration() && replication->configuration()->asReplicationSource)
        keyID = replication->configuration()->asReplicationSource->sourceApplicationKeyID;

    // The page size is copied into the read function, which captures no wizard members.
    const int pageSize = m_keyPageSize;
    m_task.spawn(
        [reads, keyID, pageSize](std::stop_token stop) {
            if (!keyID || !reads->source)
                return;
            // Every page until the key is found: a key on a later page is not gone.
            try {
                std::optional<std::string> start;
                // Stops at the first page that holds the key or when no next key ID is returned: a
                // key on page 3 of 5 costs three requests.
                do {
                    const nuvelo::B2KeysPage page = reads->source->listKeys(pageSize, start, stop);
                    for (const auto& key : page.keys)
                        if (key.applicationKeyID == *keyID)
                            reads->key = key;
                    start = page.nextApplicationKeyID;
                } while (!reads->key && start);
                reads->keysListed = true;
            } catch (...) {
                reads->key.reset();
                reads->keysListed = false;
            }
        },
        [this, reads, session, thisAccount, secondSession](TaskOutcome<std::monostate>&) {
            const auto& job = reads->job;
            // A destination in another account needs a session with listBuckets from
            // secondSession. Its callback goes through a QPointer, so a wizard deleted meanwhile
            // is not called. With another account and no secondSession, the destination is null
            // and the bucket stays unread.
            if (job && job->destinationAccountID != thisAccount && secondSession) {
                QPointer<StrandedWizard> self(this);
                secondSession(job->destinationAccountID, {nuvelo::B2Capability::listBuckets}, job->destinationBucketID,
                              [self, reads](std::shared_ptr<B2Session> destination) {
                                  if (self)
                                      self->readDestinationAndUnfinished(reads, destination ? destination : nullptr);
                              });
                return;
            }
            readDestinationAndUnfinished(reads, job && job->destinationAccountID == thisAccount ? session : nullptr);
        });
}

// The destination bucket is found by matching its ID in the full bucket list, and an error leaves
// it unset. The unfinished count is the number of files in one listing under the key's name
// prefix. Without a source client, or on an error, the count is 0 and marked as failed.
void StrandedWizard::readDestinationAndUnfinished(std::shared_ptr<Reads> reads, std::shared_ptr<B2Session> destination)
{
    std::shared_ptr<nuvelo::B2Client> destinationClient = destination ? destination->client() : nullptr;
    m_task.spawn(
        [reads, destinationClient](std::stop_token stop) {
            if (reads->job && destinationClient) {
                try {
                    for (auto& bucket : destinationClient->listBuckets(std::nullopt, stop))
                        if (QString::fromStdString(bucket.bucketID) == reads->job->destinationBucketID) {
                            reads->destination = bucket;
                            break;
                        }
                } catch (...) {
                    reads->destination.reset();
                }
            }
            if (!reads->source) {
                reads->unfinishedFailed = true;
                return;
            }
            try {
                reads->unfinished = int(reads->source
                                            ->listUnfinishedLargeFiles(reads->sourceBucketID.toStdString(),
                                                                       reads->sourcePrefix, std::nullopt, 100, stop)
                                            .files.size());
            } catch (...) {
                reads->unfinished = 0;
                reads->unfinishedFailed = true;
            }
        },
        [this, reads](TaskOutcome<std::monostate>&) { store(*reads); });
}

// The destination name falls back to "the destination" when there is no job. The object-lock and
// encryption checks are judged on the plan's own file list.
void StrandedWizard::store(const Reads& reads)
{
    const QString destinationName = reads.job ? reads.job->destinationBucketName : QStringLiteral("the destination");
    StrandedDiagnosis diagnosis{
        StrandedDiagnosis::keysCheck(reads.key, reads.keysListed, reads.sourceBucketID),
        StrandedDiagnosis::objectLockCheck(m_plan.files, reads.destination, destinationName),
        StrandedDiagnosis::encryptionCheck(m_plan.files),
        StrandedDiagnosis::unfinishedCheck(reads.unfinished, reads.unfinishedFailed),
    };
    m_diagnosis = diagnosis;
    m_checking = false;
    Q_EMIT changed();
}
