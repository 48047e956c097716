/*
 * Checks the review form's fields and drives the review prompt: when it appears, how it is
 * dismissed and how a review is sent. The free functions judge name, text and email by their
 * counts of Unicode scalars after trimming. FeedbackModel reads its flags and the first-use date
 * from Settings in load(), and decides the prompt from them and a clock that can be replaced. A
 * successful send stores the sent flag, logs one line and emits changed(). The prompt can only
 * show after recordFirstUse has stored a date and load has run.
 */
#include "Ferrowind/FeedbackModel.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/Settings.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>

namespace {

// Bounds in Unicode scalars after trimming: a name needs 1 to 80, the text 20 to 1200.
constexpr int kNameMax = 80;
constexpr int kTextMin = 20;
constexpr int kTextMax = 1200;

bool emailIsValid(const QString& raw)
{
    const QString email = raw.trimmed();
    if (email.isEmpty())
        return true;
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return false;
    const QString domain = email.mid(at + 1);
    if (!domain.contains(QLatin1Char('.')) || domain.startsWith(QLatin1Char('.')) || domain.endsWith(QLatin1Char('.')))
        return false;
    return std::none_of(email.cbegin(), email.cend(), [](QChar c) { return c.isSpace(); });
}

// Accepts a stored QDateTime or ISO 8601 text, since recordFirstUse writes text. A missing or
// unparsable value counts as no date.
std::optional<QDateTime> storedDate(const QVariant& value)
{
    if (!value.isValid())
        return std::nullopt;
    QDateTime date = value.typeId() == QMetaType::QDateTime ? value.toDateTime()
                                                            : QDateTime::fromString(value.toString(), Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

// toUcs4 turns a surrogate pair into one scalar, so an emoji counts 1 and not the 2 UTF-16 units
// that size() would give.
int trimmedScalarCount(const QString& text)
{
    return static_cast<int>(text.trimmed().toUcs4().size());
}

bool reviewCanSend(const QString& name, const QString& text, const QString& email)
{
    const int nameCount = trimmedScalarCount(name);
    const int textCount = trimmedScalarCount(text);
    return nameCount >= 1 && nameCount <= kNameMax && textCount >= kTextMin && textCount <= kTextMax
           && emailIsValid(email);
}

// Only the over-limit note uses the locale's digit grouping, e.g. "1,250 of at most 1,200
// characters" in English. The under-limit count stays below 20 and needs no grouping.
std::optional<QString> reviewCountCaption(const QString& text, const QLocale& locale)
{
    const int n = trimmedScalarCount(text);
    if (n < kTextMin)
        return QString::number(n) + QStringLiteral(" of at least ") + QString::number(kTextMin)
               + QStringLiteral(" characters");
    if (n > kTextMax)
        return locale.toString(n) + QStringLiteral(" of at most ") + locale.toString(kTextMax)
               + QStringLiteral(" characters");
    return std::nullopt;
}

// The clock defaults to the current UTC time. setClock can replace it, and shouldShowReviewPrompt
// reads only this clock.
FeedbackModel::FeedbackModel(Settings& settings, ActivityLog& log, ReviewClient client, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_log(log)
    , m_client(std::move(client))
    , m_now([] { return QDateTime::currentDateTimeUtc(); })
{
}

// A readable stored date is left alone, so only the first start sets it. An unreadable stored
// value is overwritten with now.
void FeedbackModel::recordFirstUse(Settings& settings, const QDateTime& now)
{
    if (storedDate(settings.value(kFirstUsedAtKey)))
        return;
    settings.setValue(kFirstUsedAtKey, now.toUTC().toString(Qt::ISODate));
}

// Emits changed even when no value differs, so views waiting on hasLoaded update.
void FeedbackModel::load()
{
    m_dismissed = m_settings.value(kReviewPromptDismissedKey).toBool();
    m_sent = m_settings.value(kReviewSentKey).toBool();
    m_firstUsedAt = storedDate(m_settings.value(kFirstUsedAtKey));
    m_loaded = true;
    Q_EMIT changed();
}

// Signals nothing when the value is unchanged, so setting the same state twice emits once.
void FeedbackModel::setShowsReviewSheet(bool shows)
{
    if (m_showsSheet == shows)
        return;
    m_showsSheet = shows;
    Q_EMIT showsReviewSheetChanged(shows);
    Q_EMIT changed();
}

// False until load has run and a first-use date exists, and false after a dismissal or a send.
// Otherwise true once promptDelaySeconds have passed on the clock: with first use on day 0, the
// prompt shows from day 14 onward.
bool FeedbackModel::shouldShowReviewPrompt() const
{
    if (!m_loaded || !m_firstUsedAt || m_dismissed || m_sent)
        return false;
    return m_firstUsedAt->secsTo(m_now()) >= promptDelaySeconds;
}

void FeedbackModel::dismissReviewPrompt()
{
    m_dismissed = true;
    m_settings.setValue(kReviewPromptDismissedKey, true);
    Q_EMIT changed();
}

// Reuses the stored identifier when it parses as a UUID. Otherwise, including when nothing is
// stored, it makes and stores a new one without braces, so later sends carry the same id.
QString FeedbackModel::uid()
{
    const QString stored = m_settings.value(kReviewUIDKey).toString();
    if (!QUuid::fromString(stored).isNull())
        return stored;
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_settings.setValue(kReviewUIDKey, made);
    return made;
}

QString FeedbackModel::applicationVersionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0") : version;
}

QString FeedbackModel::platformText()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ')
           + QSysInfo::kernelVersion() + QLatin1Char(')');
}

// An address of only whitespace becomes no email at all, not an empty string. The call can write a
// new installation id through uid().
ReviewSubmission FeedbackModel::submission(const QString& name, const QString& text, bool quotable,
                                           const QString& email)
{
    ReviewSubmission out;
    out.name = name.trimmed();
    out.text = text.trimmed();
    out.quotable = quotable;
    const QString address = email.trimmed();
    if (!address.isEmpty())
        out.email = address;
    out.uid = uid();
    out.version = applicationVersionText();
    out.platform = platformText();
    return out;
}

// The QPointer lets the callback see that the model was destroyed while the request was out. In
// that case it returns before done, logging or storing.
void FeedbackModel::sendReview(const QString& name, const QString& text, bool quotable, const QString& email,
                               SendDone done)
{
    QPointer<FeedbackModel> self(this);
    m_client.submit(submission(name, text, quotable, email), [self, done](const ReviewClient::Result& result) {
        if (!self)
            return;
        // A failure records nothing, so the prompt stays eligible and the form can be sent again.
        if (const auto* error = std::get_if<ReviewError>(&result)) {
            done(*error);
            return;
        }
        // On success the order is: the flag in memory, the stored flag, the log line, changed(),
        // then done with no error.
        self->m_sent = true;
        self->m_settings.setValue(kReviewSentKey, true);
        self->m_log.record(nuvelo::B2LogLevel::notice, QStringLiteral("feedback"), QStringLiteral("Review sent"));
        Q_EMIT self->changed();
        done(std::nullopt);
    });
}
