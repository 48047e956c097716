#pragma once

#include "UnfinishedUploadsModel.h"

#include <QDateTime>
#include <QDialog>

#include <functional>
#include <memory>

class B2Session;
class QLabel;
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

    void setClock(std::function<QDateTime()> clock);

    // The details line of an item ("2 MB · 1 part stored · started 3 hours ago").
    static QString detailsText(const UnfinishedUploadsModel::Item& item, const QDateTime& now);
    QString footerText() const;
    // For tests: the texts of the content in front, and the row widgets.
    QString contentText() const;
    QList<QWidget*> rows() const;

private:
    void refresh();
    bool canWrite() const;

    UnfinishedUploadsModel& m_model;
    std::shared_ptr<B2Session> m_session;
    Resume m_resume;
    std::function<QDateTime()> m_clock;
    QStackedWidget* m_content = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QLabel* m_footer = nullptr;
};
