#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QUrl>
#include <QWidget>

#include <memory>

class B2Session;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class ReplicationWizardState;

// The "Before you start" page: the preflight scan of the source bucket (started by itself when the bucket's known
// size keeps it within a day's free listing calls, else on the person's click) and what replication will not
// carry across, with the counts the scan found. The scan belongs to the wizard and outlives the page.
class ReplicationLimitationsPage : public QWidget {
    Q_OBJECT

public:
    // Backblaze's article on what replication does not carry.
    static const QUrl limitationsArticle;
    // The most listing calls the page spends on a scan without being asked.
    static constexpr std::int64_t freeListingCalls = 2500;

    ReplicationLimitationsPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                               ReplicationWizardState& wizard, QWidget* parent = nullptr);

    // Whether the page starts the scan on its own.
    static bool autoScans(const ReplicationWizardState& wizard);
    // The line under the scan button, and whether it shows in orange.
    static QString statusText(const ReplicationWizardState& wizard);
    static bool statusIsPartial(const ReplicationWizardState& wizard);

    void toggleScan();

    QPushButton* scanButton() const { return m_scan; }
    QProgressBar* spinner() const { return m_spinner; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* errorLabel() const { return m_error; }
    // The limitation rows' texts and, under each, its count (empty when it has none).
    QStringList rowTexts() const;
    QStringList rowCounts() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    QString prefix() const;

    nuvelo::B2Bucket m_bucket;
    std::shared_ptr<B2Session> m_session;
    ReplicationWizardState& m_wizard;
    QPushButton* m_scan = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_error = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QList<QLabel*> m_texts;
    QList<QLabel*> m_counts;
};
