#pragma once

#include "Ferrowind/ReviewClient.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class ActivityLog;
class Settings;

// The stored feedback state; each flag is only ever set to true.
inline const QString kReviewPromptDismissedKey = QStringLiteral("reviewPromptDismissed");
inline const QString kReviewSentKey = QStringLiteral("reviewSent");
// Written at the first start (ISO 8601, UTC); the prompt waits two weeks from it.
inline const QString kFirstUsedAtKey = QStringLiteral("firstUsedAt");
// A random identifier of this installation, made at the first send; never derived from the machine.
inline const QString kReviewUIDKey = QStringLiteral("reviewUID");

// The form's rules. Counts are Unicode scalars after trimming whitespace and line breaks at both ends.
int trimmedScalarCount(const QString& text);
bool reviewCanSend(const QString& name, const QString& text, const QString& email);
// The note under the words field, none while the count is within its bounds. `locale` groups large numbers.
std::optional<QString> reviewCountCaption(const QString& text, const QLocale& locale);

// The feedback prompt's state and the sending of reviews. One is made by the application and shared by every
// main window and the Help menu. GUI thread only.
class FeedbackModel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 promptDelaySeconds = 1'209'600; // 14 days
    using Clock = std::function<QDateTime()>;
    using SendDone = std::function<void(const std::optional<ReviewError>& error)>;

    FeedbackModel(Settings& settings, ActivityLog& log, ReviewClient client, QObject* parent = nullptr);

    // Writes the first-use date when none is stored yet (the application's first start).
    static void recordFirstUse(Settings& settings, const QDateTime& now);
    // Reads both flags and the first-use date, then marks the model loaded.
    void load();

    bool reviewPromptDismissed() const { return m_dismissed; }
    bool reviewSent() const { return m_sent; }
    bool hasLoaded() const { return m_loaded; }
    const std::optional<QDateTime>& firstUsedAt() const { return m_firstUsedAt; }
    bool showsReviewSheet() const { return m_showsSheet; }
    void setShowsReviewSheet(bool shows);
    void setClock(Clock clock) { m_now = std::move(clock); }

    bool shouldShowReviewPrompt() const;
    void dismissReviewPrompt();

    // Trims, builds and sends one review. On acceptance records it ("reviewSent", one log line); `done` gets
    // the error otherwise and nothing is recorded.
    void sendReview(const QString& name, const QString& text, bool quotable, const QString& email, SendDone done);
    ReviewSubmission submission(const QString& name, const QString& text, bool quotable, const QString& email);

    static QString applicationVersionText();
    static QString platformText();

Q_SIGNALS:
    // Any member above changed (the prompt condition with it).
    void changed();
    void showsReviewSheetChanged(bool shows);

private:
    QString uid();

    Settings& m_settings;
    ActivityLog& m_log;
    ReviewClient m_client;
    Clock m_now;
    bool m_dismissed = false;
    bool m_sent = false;
    bool m_loaded = false;
    bool m_showsSheet = false;
    std::optional<QDateTime> m_firstUsedAt;
};
