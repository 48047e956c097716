#pragma once

#include "UnfinishedUploadsModel.h"

#include <QDateTime>
#include <QDialog>
#include <QHash>

#include <functional>
#include <memory>
#include <stop_token>

class B2Session;
class ContentUnavailableView;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The sheet listing a bucket's unfinished large uploads with what each holds: resume one here, or cancel it (its
// stored parts are deleted at B2). It shows the window's model and only rereads sizes and starts cancels.
class UnfinishedUploadsView : public QDialog {
    Q_OBJECT

public:
    struct Resume {
        std::function<bool(const QString& fileID)> canResume;
        std::function<void(const QString& fileID)> resumeAction;
    };

    UnfinishedUploadsView(UnfinishedUploadsModel& model, std::shared_ptr<B2Session> session, Resume resume,
                          QWidget* parent = nullptr);
    ~UnfinishedUploadsView() override;

    void setClock(std::function<QDateTime()> clock);

    // The details line of an item ("2 MB · 1 part stored · started 3 hours ago").
    static QString detailsText(const UnfinishedUploadsModel::Item& item, const QDateTime& now);
    QString footerText() const;
    // For tests: the texts of the content in front, and the row widgets.
    QString contentText() const;
    QList<QWidget*> rows() const; // in list order
    QScrollArea* list() const { return m_scroll; }

protected:
    void done(int result) override;

private:
    // One row per upload, made when it first appears and changed in place after that, so the list never jumps.
    struct Row {
        QWidget* widget = nullptr;
        QLabel* name = nullptr;
        QLabel* details = nullptr;
        QProgressBar* spinner = nullptr;
        QPushButton* resume = nullptr;
        QPushButton* cancel = nullptr;
    };
    void refresh();
    Row makeRow(const UnfinishedUploadsModel::Item& item);
    void updateRow(Row& row, const UnfinishedUploadsModel::Item& item, const QDateTime& now, bool writable);
    bool canWrite() const;

    UnfinishedUploadsModel& m_model;
    std::shared_ptr<B2Session> m_session;
    Resume m_resume;
    std::function<QDateTime()> m_clock;
    QStackedWidget* m_content = nullptr;
    ContentUnavailableView* m_failed = nullptr;
    ContentUnavailableView* m_nothing = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QHash<QString, Row> m_rows;      // by the item's identity
    QList<QWidget*> m_order;         // the row widgets in list order
    QLabel* m_footer = nullptr;
    std::stop_source m_openingRecheck; // the size recheck this sheet started when it opened
};
