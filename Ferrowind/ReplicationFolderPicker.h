#pragma once

#include "BackgroundTask.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class B2Session;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// Browses a bucket one folder level at a time, folders only, to choose the folder a job covers. Each level (and
// each "Show more") is one listing call with the delimiter "/", counted in the footer; the filter works on the
// names already fetched. A listing answers only the level it was started for: an answer that arrives after the
// person went elsewhere is dropped.
class ReplicationFolderPicker : public QDialog {
    Q_OBJECT

public:
    ReplicationFolderPicker(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                            std::function<void(const QString& prefix)> onChoose, QWidget* parent = nullptr);
    ~ReplicationFolderPicker() override;

    static constexpr int pageSize = 1000;

    // The folder names of a listing page under `prefix`, in listing order, without their final "/".
    static QStringList folderNames(const std::vector<nuvelo::B2FileVersion>& files, const QString& prefix);
    // `folders` whose lower-cased name holds the filter trimmed of spaces and tabs and lower-cased.
    static QStringList visibleFolders(const QStringList& folders, const QString& filter);

    const QStringList& path() const { return m_path; }
    const QStringList& folders() const { return m_folders; }
    const std::optional<QString>& nextFileName() const { return m_nextFileName; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& error() const { return m_error; }
    const QString& filter() const { return m_filter; }
    int callsMade() const { return m_callsMade; }
    QString currentPrefix() const;

    // ---- Actions ----
    void loadLevel(bool more);
    void openFolder(const QString& folder);
    void goTo(int level);
    void showMore();
    void choose();
    void setFilter(const QString& filter);

    // ---- For tests ----
    QLabel* titleLabel() const { return m_title; }
    QList<QPushButton*> trailButtons() const;
    QLineEdit* filterField() const { return m_filterField; }
    QList<QPushButton*> folderRows() const;
    QPushButton* showMoreButton() const { return m_showMore; }
    QLabel* messageLabel() const { return m_message; }
    QLabel* errorLabel() const { return m_errorLabel; }
    QPushButton* chooseButton() const { return m_choose; }
    QLabel* callsLabel() const { return m_calls; }

Q_SIGNALS:
    void stateChanged();

private:
    void refresh();
    void rebuildTrail();
    void rebuildRows();
    void applyFilter();

    nuvelo::B2Bucket m_bucket;
    std::shared_ptr<B2Session> m_session;
    std::function<void(const QString&)> m_onChoose;

    QStringList m_path;
    QStringList m_folders;
    std::optional<QString> m_nextFileName;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    QString m_filter;
    int m_callsMade = 0;
    qsizetype m_rowsMade = 0; // rows made for m_folders, in order; more than it holds when they are stale
    BackgroundTask m_listing{this};

    QLabel* m_title = nullptr;
    QHBoxLayout* m_trail = nullptr;
    QLineEdit* m_filterField = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QWidget* m_loadingRow = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_showMore = nullptr;
    QWidget* m_moreSpinner = nullptr;
    QLabel* m_errorLabel = nullptr;
    QPushButton* m_choose = nullptr;
    QLabel* m_calls = nullptr;
};
