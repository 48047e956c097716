#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class B2Session;
class BrowserModel;
class QLabel;
class QPushButton;
class QToolButton;
class SearchModel;

// How the browser pane drives its own search model: the search field is the text of the query's first condition,
// a search is one "name contains" condition over current files in the open bucket or one of its folders, and
// emptying the field or revealing a hit ends it. GUI thread only.
class BrowserSearch {
public:
    BrowserSearch(SearchModel& search, BrowserModel& browser);

    SearchModel& model() const { return m_search; }
    // The text of the first condition; empty when there is none.
    QString text() const;
    // Replaces the first condition's text; an empty text clears the search (the pane shows its listing again).
    void setText(const QString& text);
    // The open bucket's name, "This bucket" while none is open.
    QString bucketName() const;
    // The folder a folder-scoped search would use: the one of the last search, else the folder browsed.
    QString searchFolder() const;
    // Results take the listing's place while a search ran or runs.
    bool isShown() const;
    // Runs a search for the trimmed text; `folderScoped` none keeps the last search's scope.
    void run(std::optional<bool> folderScoped, const std::shared_ptr<B2Session>& session);
    // Ends the search and then opens `folder` in the browser.
    void reveal(const QString& folder);

private:
    SearchModel& m_search;
    BrowserModel& m_browser;
};

// The row above the results: "Search:", the scope (the bucket or the folder) and "Search Everything".
class BrowserSearchBar : public QWidget {
    Q_OBJECT
public:
    BrowserSearchBar(BrowserSearch& search, std::function<void(std::optional<bool>)> run,
                     std::function<void(const QString&)> onAdvanced, QWidget* parent = nullptr);

    void refresh();
    QToolButton* bucketScope() const { return m_bucket; }
    QToolButton* folderScope() const { return m_folder; }
    QLabel* plainScope() const { return m_plain; }
    QPushButton* everything() const { return m_everything; }

private:
    BrowserSearch& m_search;
    QWidget* m_scope = nullptr;
    QToolButton* m_bucket = nullptr;
    QToolButton* m_folder = nullptr;
    QLabel* m_plain = nullptr;
    QPushButton* m_everything = nullptr;
};
