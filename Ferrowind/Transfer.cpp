/*
 * Keeps the record of one upload, download or folder run and turns its fields into the figures and
 * sentences the window shows. Every update goes through the header's assign or assignActivity, so
 * a value equal to the stored one announces nothing, and a real change reaches both the signals'
 * receivers and the one listener. A folder run listens to its file in progress: setActiveChild
 * makes the run that file's listener, so each change of the file is announced again as a change of
 * the run. recordProgress also moves the run's own byte count. Records come from make, whose
 * deleter destroys each one on its own thread.
 */
#include "Ferrowind/Transfer.h"

#include "Ferrowind/FormattedBytes.h"

#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cmath>

// The display name is worked out once, here, because the name it comes from cannot change
// afterwards.
Transfer::Transfer(Kind kind, const QString& remoteName, qint64 byteCount, QObject* parent)
    : QObject(parent), m_kind(kind), m_remoteName(remoteName), m_displayName(displayNameOf(remoteName)),
      m_byteCount(byteCount)
{
}

// A child that is still held elsewhere would otherwise call transferChanged on a record that no
// longer exists.
Transfer::~Transfer()
{
    // The file may outlive its run in the hands of what reported on it.
    if (m_activeChild)
        m_activeChild->setListener(nullptr);
}

QUuid Transfer::newID()
{
    // A random (version 4) identity from the seeded generator: the system one asks the kernel each time, and
    // thousands of records are made at once. It names a record within this process only.
    quint32 words[4];
    // Four 32-bit words give the 128 bits: words[0] becomes the first field, words[1] gives the
    // second and third fields, and words[2] and words[3] give the eight bytes.
    QRandomGenerator::global()->fillRange(words);
    // byte(i) takes the bytes of words[2] and then words[3], least significant first: byte(0) to
    // byte(3) come from words[2] and byte(4) to byte(7) from words[3].
    const auto byte = [&](int i) { return uchar(words[2 + i / 4] >> (8 * (i % 4))); };
    // The top four bits of the third field are set to 4 (the version) and the top two bits of the
    // first byte to binary 10 (the standard variant). Only the bits that remain are random.
    return QUuid(words[0], ushort(words[1]), ushort((words[1] >> 16 & 0x0fff) | 0x4000), uchar((byte(0) & 0x3f) | 0x80),
                 byte(1), byte(2), byte(3), byte(4), byte(5), byte(6), byte(7));
}

// A plain shared_ptr would run delete on whichever thread drops the last copy, and a worker thread
// can be that thread.
std::shared_ptr<Transfer> Transfer::make(Kind kind, const QString& remoteName, qint64 byteCount)
{
    // The last holder may be a worker's dropped answer; a QObject must die on its own thread.
    return std::shared_ptr<Transfer>(new Transfer(kind, remoteName, byteCount), [](Transfer* transfer) {
        // On the record's own thread it is deleted at once. From any other thread, deleteLater
        // queues the deletion to the thread the record belongs to.
        if (QThread::currentThread() == transfer->thread())
            delete transfer;
        else
            transfer->deleteLater();
    });
}

// Examples: "a/b/c" gives "c"; "a/b//" gives "b"; "file" gives "file"; "///" has no piece at all
// and comes back as it is.
QString Transfer::displayNameOf(const QString& remoteName)
{
    // The last piece that is not empty; the name itself when it has none. Without splitting the whole name: a
    // selection of thousands is named at once.
    qsizetype end = remoteName.size();
    // Trailing slashes are stepped over, so a folder name such as "photos/" is named by "photos"
    // rather than by the empty piece after the last slash.
    while (end > 0 && remoteName[end - 1] == QLatin1Char('/'))
        --end;
    if (end == 0)
        return remoteName;
    // The search starts at end - 1, so slashes that were already skipped are not found again. With
    // no slash it returns -1, and mid(0, end) then keeps the whole remaining text.
    const qsizetype slash = remoteName.lastIndexOf(QLatin1Char('/'), end - 1);
    return remoteName.mid(slash + 1, end - slash - 1);
}

void Transfer::setParentRun(Transfer* run)
{
    // Held by QPointer, so once the run is destroyed this reads as null and recordProgress stops
    // updating it.
    m_parentRun = run;
    // Announced even when the same run is set again: this field does not go through assign.
    announce();
}

void Transfer::setActiveChild(std::shared_ptr<Transfer> child)
{
    // The file being replaced stops driving this run. A file that lives on elsewhere will not keep
    // announcing changes on the run's row.
    if (m_activeChild)
        m_activeChild->setListener(nullptr);
    m_activeChild = std::move(child);
    // From now on every change of the new file reaches this run through transferChanged and
    // transferActivityChanged.
    if (m_activeChild)
        m_activeChild->setListener(this);
    // A folder's file in progress counts as activity, so the window's panes are told as well as
    // the row.
    announceActivity();
}

void Transfer::transferActivityChanged(Transfer&)
{
    // The file's change of its own follows and is relayed on its own.
    Q_EMIT activityChanged();
    // Passed on to this record's own listener, so a run inside a queue lets the queue hear about
    // its file's change of state.
    if (m_listener)
        m_listener->transferActivityChanged(*this);
}

// ---- status texts ----

QString Transfer::reasonText(nuvelo::B2ChecksumSkipReason reason)
{
    switch (reason) {
    case nuvelo::B2ChecksumSkipReason::disabledByCaller:
        return QStringLiteral("verification was turned off");
    case nuvelo::B2ChecksumSkipReason::partialResponse:
        return QStringLiteral("a partial download cannot match a whole-file checksum");
    case nuvelo::B2ChecksumSkipReason::contentEncoded:
        return QStringLiteral("the bytes were decompressed in transit");
    case nuvelo::B2ChecksumSkipReason::noChecksumPublished:
        return QStringLiteral("B2 holds no checksum for this file");
    }
    // Reached only for a value outside the listed cases; the empty text adds nothing to a sentence
    // built from it.
    return {};
}

std::optional<QString> Transfer::checksumLabel() const
{
    // The label is shown only after the record has finished and holds an outcome; a running or
    // failed download has none.
    if (m_state.value != State::finished || !m_checksum)
        return std::nullopt;
    return m_checksum->skipReason() ? QStringLiteral("not verified") : QStringLiteral("checksum verified");
}

std::optional<QString> Transfer::checksumExplanation() const
{
    // Only a skipped check is explained. A verified checksum, or none at all, gives nothing.
    if (!m_checksum || !m_checksum->skipReason())
        return std::nullopt;
    return QStringLiteral("The bytes were not checked: ") + reasonText(*m_checksum->skipReason()) +
           QLatin1Char('.');
}

bool Transfer::checksumSkipRequested() const
{
    // The record's own flag, or the flag of the folder run it belongs to: raising the run's flag
    // reaches every file that reads it.
    if (m_skipChecksum->isRaised())
        return true;
    return m_folderSkipChecksum && m_folderSkipChecksum->isRaised();
}

bool Transfer::showsChecksumSkipped() const
{
    // A run shows "skipped" when it was asked to skip, or when its file in progress skipped on its
    // own.
    return m_checksumSkipped || (m_activeChild && m_activeChild->checksumSkipped());
}

std::optional<double> Transfer::timeRemaining(const QDateTime& now) const
{
    // During the checksum pass no bytes are being sent, so a send rate would be meaningless;
    // hashTimeRemaining covers that phase.
    if (m_state.value != State::running || workingRecord().isHashing())
        return std::nullopt;
    if (m_byteCount < 1 || !m_transferStartedAt)
        return std::nullopt;
    const double elapsed = double(m_transferStartedAt->msecsTo(now)) / 1000.0;
    // Only bytes counted since this record's clock started. Bytes already in place when timing
    // began do not inflate the rate.
    const qint64 sent = m_bytesTransferred - m_bytesAtStart;
    const qint64 remaining = m_byteCount - m_bytesTransferred;
    // No estimate in the first 10 seconds or the first 10,000,000 bytes, when the rate still jumps
    // around. Example: 40,000,000 bytes sent in 20 s is 2,000,000 B/s; with 200,000,000 bytes left
    // that gives 100 s.
    if (elapsed < 10.0 || sent < 10'000'000 || remaining < 1)
        return std::nullopt;
    const double rate = double(sent) / elapsed;
    if (rate <= 0)
        return std::nullopt;
    const double seconds = double(remaining) / rate;
    // Under a minute left, no figure is given.
    if (seconds < 60.0)
        return std::nullopt;
    return seconds;
}

std::optional<double> Transfer::hashTimeRemaining(const QDateTime& now) const
{
    if (!m_isHashing || !m_hashStartedAt || m_byteCount < 1)
        return std::nullopt;
    const double elapsed = double(m_hashStartedAt->msecsTo(now)) / 1000.0;
    // No estimate until 8 seconds have passed and more than a fiftieth of the file is read.
    // Example: 100,000,000 of 1,000,000,000 bytes in 10 s is 10,000,000 B/s, so 90 s remain.
    if (elapsed <= 8.0 || m_hashedBytes <= m_byteCount / 50)
        return std::nullopt;
    const double rate = double(m_hashedBytes) / elapsed;
    if (rate <= 0)
        return std::nullopt;
    return double(m_byteCount - m_hashedBytes) / rate;
}

int Transfer::position() const
{
    // The file being worked on, counting from 1, capped at the count. Example: 10 files, 3 done
    // and 1 failed gives 5; with all 10 done, 11 is capped to 10. Without a count the result is 0.
    return std::min(m_fileCount.value_or(0), m_filesCompleted + m_filesFailed + 1);
}

std::optional<QString> Transfer::folderProgressText() const
{
    if (!m_fileCount && !m_isScanning)
        return std::nullopt;
    // Scanning comes first: the file count is not known until the scan ends.
    if (m_isScanning)
        return m_kind == Kind::download ? QStringLiteral("Listing the folder") : QStringLiteral("Scanning the folder");
    // While the file in progress is being read for its checksum, the row shows that file's reading
    // instead of a count.
    if (!m_fileCount || (m_activeChild && m_activeChild->isHashing()))
        return std::nullopt;
    return QStringLiteral("%1 of %2 files").arg(position()).arg(*m_fileCount);
}

QString Transfer::fileCountSuffix() const
{
    if (!m_fileCount)
        return {};
    return QStringLiteral(" file %1 of %2").arg(position()).arg(*m_fileCount);
}

std::optional<QString> Transfer::partsText() const
{
    // Parts are shown only for a single large file. A folder run shows its files instead.
    if (m_fileCount || m_isScanning || !m_partsCompleted || !m_partCount)
        return std::nullopt;
    return QStringLiteral("%1 of %2 parts").arg(*m_partsCompleted).arg(*m_partCount);
}

std::optional<QString> Transfer::activeChildText() const
{
    if (!m_activeChild)
        return std::nullopt;
    const Transfer& child = *m_activeChild;
    // A large file in the run shows its parts after its name; otherwise its hashing is shown, and
    // failing both, just its name.
    if (child.partsCompleted() && child.partCount())
        return QStringLiteral("%1, %2 of %3 parts").arg(child.displayName()).arg(*child.partsCompleted()).arg(*child.partCount());
    if (child.isHashing())
        return child.displayName() + QStringLiteral(", reading it to record a checksum");
    return child.displayName();
}

std::optional<QString> Transfer::troubleText() const
{
    if (m_partsInTrouble.isEmpty())
        return std::nullopt;
    // One part in trouble shows its own retry text, such as "Part 3: …". Several parts are shown
    // only as a count.
    if (m_partsInTrouble.size() == 1)
        return QStringLiteral("Part %1: %2").arg(m_partsInTrouble.firstKey()).arg(m_partsInTrouble.first());
    return QStringLiteral("%1 parts retrying").arg(m_partsInTrouble.size());
}

std::optional<double> Transfer::fraction() const
{
    // In order of priority: the hashing of the file in progress, this record's own hashing, bytes
    // sent, then parts done. The first case that has figures wins, and each byte fraction is
    // capped at 1.
    if (m_activeChild && m_activeChild->isHashing() && m_activeChild->hashedBytes() >= 1 &&
        m_activeChild->byteCount() >= 1)
        return std::min(1.0, double(m_activeChild->hashedBytes()) / double(m_activeChild->byteCount()));
    if (m_isHashing && m_hashedBytes >= 1 && m_byteCount >= 1)
        return std::min(1.0, double(m_hashedBytes) / double(m_byteCount));
    if (m_bytesTransferred >= 1 && m_byteCount >= 1)
        return std::min(1.0, double(m_bytesTransferred) / double(m_byteCount));
    if (m_partsCompleted && m_partCount && *m_partsCompleted >= 1 && *m_partCount >= 1)
        return double(*m_partsCompleted) / double(*m_partCount);
    return std::nullopt;
}

// ---- updates ----

void Transfer::recordProgress(qint64 done, const QDateTime& now)
{
    // The first report starts this record's clock and keeps the bytes it reported, which
    // timeRemaining subtracts.
    if (!m_transferStartedAt) {
        assign(m_transferStartedAt, std::optional<QDateTime>(now));
        assign(m_bytesAtStart, done);
    }
    assign(m_bytesTransferred, done);
    // For a file inside a folder run, the run's total is its finished files' bytes plus this
    // file's progress. Example: 300 bytes finished and 50 sent now shows 350 on the run.
    if (Transfer* run = parentRun()) {
        // The run's clock starts with the first report of its first sending file, with the run's
        // bytes at that moment as its starting point.
        if (!run->m_transferStartedAt) {
            run->assign(run->m_transferStartedAt, std::optional<QDateTime>(now));
            run->assign(run->m_bytesAtStart, run->m_bytesFromFinishedFiles + done);
        }
        run->setBytesTransferred(run->m_bytesFromFinishedFiles + done);
    }
}

void Transfer::recordParts(int completed, int total)
{
    assign(m_partsCompleted, std::optional<int>(completed));
    assign(m_partCount, std::optional<int>(total));
}

QString Transfer::partRetryText(const nuvelo::B2PartRetryEvent::BackingOff& event)
{
    // The delay is rounded to whole seconds. Example: 2.6 s, attempt 2 of maxAttempts 6 reads "…,
    // retrying in 3s (2 of 5)".
    const auto seconds = static_cast<long long>(std::round(event.delaySeconds));
    return QStringLiteral("%1, retrying in %2s (%3 of %4)")
        .arg(QString::fromStdString(event.reason))
        .arg(seconds)
        .arg(event.attempt)
        .arg(event.maxAttempts - 1);
}

void Transfer::recordPartRetry(const nuvelo::B2PartRetryEvent& event)
{
    // Changed on a copy, so that assign can compare the old map with the new one and announce only
    // when a part was actually added, changed or removed.
    QMap<int, QString> parts = m_partsInTrouble;
    // A part backing off is added or has its text replaced under its number; a part that recovered
    // is removed. Any other kind of event leaves the map as it was.
    if (const auto* backingOff = std::get_if<nuvelo::B2PartRetryEvent::BackingOff>(&event.value))
        parts.insert(backingOff->partNumber, partRetryText(*backingOff));
    else if (const auto* recovered = std::get_if<nuvelo::B2PartRetryEvent::Recovered>(&event.value))
        parts.remove(recovered->partNumber);
    assign(m_partsInTrouble, parts);
}

QString Transfer::progressLogMessage(qint64 done, qint64 total) const
{
    QString message = (m_kind == Kind::upload ? QStringLiteral("Uploading ") : QStringLiteral("Downloading ")) +
                      m_displayName + QStringLiteral(" - ") + formattedBytes(done) + QStringLiteral(" of ") +
                      formattedBytes(total);
    // The percentage is cut to a whole number, not rounded: 1 of 3 reads 33%. With a total of 0
    // there is no percentage, which avoids dividing by zero.
    if (total >= 1)
        message += QStringLiteral(" (%1%)").arg(static_cast<qint64>(double(done) / double(total) * 100.0));
    return message;
}
