#pragma once

#include "Cleanup.h"
#include "StorageAudit.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

// The strip the file browser shows for its bucket: what the bucket stores beyond its listing, with Review and
// Clean Up…, or the progress of its clean-up with Stop. It calls back once after a clean-up it watched has ended.
class CleanupBanner : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void()> onClean;
        std::function<void()> onReviewUnfinished;
        std::function<void()> onCleaned;
    };

    CleanupBanner(CleanupStore& store, Callbacks callbacks, QWidget* parent = nullptr);

    // What the browser knows of its bucket; the banner redraws at once.
    void setBucket(const QString& bucketID, std::optional<StorageAudit> audit, std::optional<QDateTime> scannedAt,
                   int unfinishedCount);
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Why the connected key cannot clean up (Clean Up… is then disabled with this as its help), or none.
    void setRefusal(std::optional<QString> refusal);

    // The sentence the summary strip shows, or none when there is nothing to say.
    static std::optional<QString> summaryText(const std::optional<StorageAudit>& audit,
                                              const std::optional<QDateTime>& scannedAt, int unfinishedCount,
                                              const QDateTime& now);

    QString shownText() const; // the visible sentence or progress line; empty when hidden
    QPushButton* reviewButton() const { return m_review; }
    QPushButton* cleanButton() const { return m_clean; }
    QPushButton* stopButton() const { return m_stop; }

private:
    void refresh();

    CleanupStore& m_store;
    Callbacks m_callbacks;
    std::function<QDateTime()> m_clock;
    QString m_bucketID;
    std::optional<StorageAudit> m_audit;
    std::optional<QDateTime> m_scannedAt;
    int m_unfinishedCount = 0;
    std::optional<QString> m_refusal;
    std::optional<QString> m_watched; // the bucket whose clean-up was shown running and not yet reported
    QPointer<CleanupRunner> m_runner;

    QStackedWidget* m_strips = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_review = nullptr;
    QPushButton* m_clean = nullptr;
    QLabel* m_progress = nullptr;
    QLabel* m_removed = nullptr;
    QPushButton* m_stop = nullptr;
};
